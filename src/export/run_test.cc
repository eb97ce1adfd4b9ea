#include "export/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "export/export.h"
#include "platform/interrupt.h"
#include "store/store_check.h"
#include "test_support.h"

namespace certlift {
namespace {

/// A store entry as JSON, with the texts encoded from plain bytes.
std::string Entry(const std::string& main, const std::string& cert,
                  const std::string& key, const std::string& sans = "[]") {
  return R"({"domain":{"main":")" + main + R"(","sans":)" + sans +
         R"(},"certificate":")" + Base64Encode(cert) + R"(","key":")" +
         Base64Encode(key) + R"(","Store":"default"})";
}

std::string Store(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"myresolver":{"Account":{"Email":"ops@example.org"},)"
         R"("Certificates":[)" +
         list + "]}}";
}

struct RunTest : testing::Test {
  int RunWith(const std::string& filter, int workers = 2) {
    Settings settings;
    settings.DomainToExtract = filter;
    return certlift::Run(settings, &disk, &log.log, workers);
  }

  VirtualDisk disk;
  CapturedLog log;
};

TEST_F(RunTest, UnreadableStoreIsFatal) {
  Settings settings;
  settings.ACMEFile = "missing.json";
  EXPECT_EQ(1, certlift::Run(settings, &disk, &log.log, 2));
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(
      "[FTAL] 2026/12/15 04:05 Unable to read file 'missing.json', error: "
      "open missing.json: No such file or directory\n",
      log.lines[0]);
  EXPECT_TRUE(disk.writes.empty());
}

TEST_F(RunTest, UndecodableStoreIsFatalAndWritesNothing) {
  // The entry before the fault is well formed; nothing of it may be written.
  disk.files["acme.json"] = Store({Entry("a", "c", "k")}) + ",";
  EXPECT_EQ(1, RunWith(""));
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(0u, log.lines[0].find("[FTAL] 2026/12/15 04:05 Unable to parse "
                                  "file 'acme.json', error: "));
  EXPECT_TRUE(disk.writes.empty());
}

TEST_F(RunTest, StoresWithoutEntriesWriteAndLogNothing) {
  for (const char* store :
       {"null", "{}", R"({"other":{"Certificates":[{"domain":{"main":"x"}}]}})",
        R"({"myresolver":{"Certificates":[]}})",
        R"({"myresolver":{"Certificates":null}})"}) {
    disk.files["acme.json"] = store;
    EXPECT_EQ(0, RunWith("")) << store;
    EXPECT_EQ(0, RunWith("x")) << store;
  }
  EXPECT_TRUE(disk.writes.empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RunTest, UnfilteredExportsEveryEntry) {
  // One worker is the hardest case: every export must still get its two
  // file tasks run.
  for (int workers : {1, 3}) {
    disk.files.clear();
    std::vector<std::string> entries;
    for (int i = 0; i < 500; ++i)
      entries.push_back(Entry("host" + std::to_string(i) + ".example.org",
                              "cert " + std::to_string(i),
                              "key " + std::to_string(i)));
    disk.files["acme.json"] = Store(entries);
    EXPECT_EQ(0, RunWith("", workers));
    ASSERT_EQ(1001u, disk.files.size());
    EXPECT_EQ("cert 0", disk.files["host0.example.org.crt"]);
    EXPECT_EQ("key 499", disk.files["host499.example.org.key"]);
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RunTest, NullEntryIsExportedOnlyWithoutFilter) {
  disk.files["acme.json"] = R"({"myresolver":{"Certificates":[null]}})";
  EXPECT_EQ(0, RunWith("x"));
  EXPECT_TRUE(disk.writes.empty());
  EXPECT_EQ(0, RunWith(""));
  EXPECT_EQ("", disk.files.at(".crt"));
  EXPECT_EQ("", disk.files.at(".key"));
}

TEST_F(RunTest, FilterSelectsByMainOrAlternativeNameCaseSensitively) {
  disk.files["acme.json"] = Store({
      Entry("shop.example.org", "1", "1"),
      Entry("example.org.uk", "2", "2"),
      Entry("myexample.org", "3", "3"),
      Entry("alt-only.net", "4", "4", R"(["www.example.org"])"),
      Entry("EXAMPLE.ORG", "5", "5", R"(["Example.org"])"),
      Entry("other.net", "6", "6", R"(["other.example.com"])"),
  });
  EXPECT_EQ(0, RunWith("example.org"));
  std::vector<std::string> crts;
  for (const std::string& name : disk.writes)
    if (name.ends_with(".crt")) crts.push_back(name);
  EXPECT_EQ(
      (std::vector<std::string>{"shop.example.org.crt", "example.org.uk.crt",
                                "myexample.org.crt", "alt-only.net.crt"}),
      crts);
  EXPECT_EQ("4", disk.files["alt-only.net.key"]);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RunTest, EntriesSharingAMainNameLeaveOneEntrysPair) {
  // Two selected entries share a main name, the later one's certificate
  // does not decode: its key does not replace the earlier one's either.
  for (const char* filter : {"a.", ""}) {
    SCOPED_TRACE(filter);
    disk.files.clear();
    disk.writes.clear();
    log.lines.clear();
    disk.files["acme.json"] = Store({
        Entry("a.example", "first cert", "first key"),
        R"({"domain":{"main":"a.example"},"certificate":"QQ","key":")" +
            Base64Encode("second key") + R"("})",
    });
    EXPECT_EQ(0, RunWith(filter, 1));
    EXPECT_EQ("first cert", disk.files["a.example.crt"]);
    EXPECT_EQ("first key", disk.files["a.example.key"]);
    EXPECT_EQ((std::vector<std::string>{
                  "illegal base64 data at input byte 0",
                  "kept file 'a.example.key': the other file of its entry "
                  "could not be written"}),
              log.Messages());
    EXPECT_EQ((std::vector<std::string>{"a.example.crt", "a.example.key"}),
              disk.writes);
  }
}

TEST_F(RunTest, RunThatWroteFilesSyncsAfterItsLastWrite) {
  disk.files["acme.json"] = Store({Entry("a", "c", "k"), Entry("b", "c", "k")});
  EXPECT_EQ(0, RunWith("", 2));
  EXPECT_EQ(4u, disk.writes.size());
  EXPECT_EQ(std::vector<size_t>{4}, disk.syncs);
  // Again, with nothing to change: nothing is written, nothing synced.
  disk.syncs.clear();
  EXPECT_EQ(0, RunWith("", 2));
  EXPECT_EQ(4u, disk.writes.size());
  EXPECT_TRUE(disk.syncs.empty());
  // An interrupted run syncs what it wrote before it reports.
  disk.files["acme.json"] =
      Store({Entry("a", "c2", "k2"), Entry("b", "c2", "k2")});
  StopFlag stop;
  disk.after_write = [&](const std::string&) { RequestStop(&stop, 2); };
  EXPECT_EQ(0, certlift::Run(Settings(), &disk, &log.log, 1, &stop));
  EXPECT_EQ(6u, disk.writes.size());
  EXPECT_EQ(std::vector<size_t>{6}, disk.syncs);
}

/// A store of `n` entries whose certificates and keys name `version`; the
/// versions must have the same length, so that a rewrite keeps the size.
std::string Versioned(int n, const std::string& version) {
  std::vector<std::string> entries;
  for (int i = 0; i < n; ++i)
    entries.push_back(Entry("host" + std::to_string(i) + ".example.org",
                            version + " cert " + std::to_string(i),
                            version + " key " + std::to_string(i)));
  return Store(entries);
}

TEST_F(RunTest, StoreRewrittenDuringTheRunEndsWithTheNewVersion) {
  // 500 entries make several blocks, so some are still unread when the
  // store changes after the first file.
  struct Case {
    std::string filter;
    int workers;
    size_t files;
  } cases[] = {{"", 1, 1000}, {"", 3, 1000}, {"host1", 2, 222}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " with " + std::to_string(c.workers));
    disk.files.clear();
    disk.files["acme.json"] = Versioned(500, "old");
    std::atomic<bool> rewritten{false};
    disk.after_write = [&](const std::string&) {
      if (rewritten.exchange(true)) return;
      std::lock_guard<std::mutex> hold(disk.mutex);
      disk.files["acme.json"] = Versioned(500, "new");
    };
    EXPECT_EQ(0, RunWith(c.filter, c.workers));
    EXPECT_TRUE(log.lines.empty());
    disk.after_write = nullptr;
    ASSERT_EQ(c.files + 1, disk.files.size());
    for (const auto& [name, content] : disk.files) {
      if (name != "acme.json") {
        EXPECT_EQ(0u, content.find("new ")) << name;
      }
    }
  }
}

TEST_F(RunTest, StoreThatKeepsChangingIsFatal) {
  disk.files["acme.json"] = Versioned(500, "v0");
  std::atomic<int> version{0};
  disk.after_write = [&](const std::string&) {
    std::lock_guard<std::mutex> hold(disk.mutex);
    disk.files["acme.json"] =
        Versioned(500, "v" + std::to_string(++version % 10));
  };
  EXPECT_EQ(1, RunWith("", 1));
  disk.after_write = nullptr;
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(
      "[FTAL] 2026/12/15 04:05 Unable to read file 'acme.json', error: the "
      "file kept changing while it was read (4 times)\n",
      log.lines[0]);
}

/// A disk whose store tells its state, as a regular file does: its size
/// and a hash of its content. `on_snapshot`, when set, is called before
/// each snapshot is taken, with the number of snapshots taken so far of
/// the store as opened (0 when the run takes the first).
struct StampedDisk : VirtualDisk {
  struct Store : StoreFile {
    Store(StampedDisk* disk, std::string path, std::unique_ptr<StoreFile> in)
        : disk(disk), path(std::move(path)), in(std::move(in)) {}

    bool ReadAt(uint64_t offset, char* buf, size_t size, size_t* got,
                std::string* err) override {
      return in->ReadAt(offset, buf, size, got, err);
    }

    StoreSnapshot Snapshot() override {
      if (disk->on_snapshot) disk->on_snapshot(taken);
      ++taken;
      std::lock_guard<std::mutex> hold(disk->mutex);
      const std::string& data = disk->files[path];
      StoreSnapshot snapshot;
      snapshot.open = {data.size(),
                       static_cast<int64_t>(std::hash<std::string>()(data)),
                       0,
                       {1, 1}};
      snapshot.path = snapshot.open;
      return snapshot;
    }

    StampedDisk* disk;
    std::string path;
    std::unique_ptr<StoreFile> in;
    int taken = 0;
  };

  std::unique_ptr<StoreFile> OpenStore(const std::string& path,
                                       std::string* err) override {
    ++opened;
    std::unique_ptr<StoreFile> in = VirtualDisk::OpenStore(path, err);
    if (!in || !stamped) return in;
    return std::make_unique<Store>(this, path, std::move(in));
  }

  /// False: the store tells no state, as one read from a pipe.
  bool stamped = true;
  std::function<void(int taken)> on_snapshot;
  int opened = 0;
};

TEST(RunChangingStoreTest, StoreCaughtMidWriteIsReadAgainOnceItStandsStill) {
  const std::string whole = Versioned(300, "new");
  const std::string torn = whole.substr(0, whole.size() / 2);
  const std::string parse_failure =
      "Unable to parse file 'acme.json', error: syntax error at byte " +
      std::to_string(torn.size()) + ": unexpected end of input";
  struct Case {
    const char* what;
    bool stamped;
    /// Sets the store's content before the `taken`-th snapshot of one
    /// opening.
    std::function<void(StampedDisk* disk, int taken)> write;
    int status;
    int opened;
    /// The start of each line of the log.
    std::vector<std::string> log;
  } cases[] = {
      {"truncated and written again while the pass read it",
       true,
       [&](StampedDisk* disk, int taken) {
         if (taken == 1) disk->files["acme.json"] = whole;
       },
       0,
       2,
       {}},
      {"left cut short, standing still", true, nullptr, 1, 1, {parse_failure}},
      {"cut short and written again on every pass",
       true,
       [&](StampedDisk* disk, int taken) {
         if (taken == 1)
           disk->files["acme.json"] =
               disk->files["acme.json"] == torn ? torn + " " : torn;
       },
       1,
       4,
       {"Unable to read file 'acme.json', error: the file kept changing "
        "while it was read (4 times)"}},
      // A store read whole from a pipe cannot change: as it was read.
      {"read from a pipe", false, nullptr, 1, 1, {parse_failure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StampedDisk disk;
    CapturedLog log;
    disk.stamped = c.stamped;
    disk.files["acme.json"] = torn;
    if (c.write)
      disk.on_snapshot = [&](int taken) {
        std::lock_guard<std::mutex> hold(disk.mutex);
        c.write(&disk, taken);
      };
    EXPECT_EQ(c.status, certlift::Run(Settings(), &disk, &log.log, 2));
    std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(c.log.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(0u, messages[i].rfind(c.log[i], 0)) << messages[i];
    EXPECT_EQ(c.opened, disk.opened);
    if (c.status == 0) {
      EXPECT_EQ(601u, disk.files.size());
      EXPECT_EQ("new key 299", disk.files["host299.example.org.key"]);
    } else {
      EXPECT_TRUE(disk.writes.empty());
    }
  }
}

TEST_F(RunTest, ReadFailureAfterExportsBeganIsFatalOnceTheyFinish) {
  // The checking pass takes two reads (the content, then its end); the
  // third reads the first block, the fourth fails.
  disk.files["acme.json"] = Versioned(500, "v1");
  disk.read_failures["acme.json"] = {3, "read acme.json: Input/output error"};
  EXPECT_EQ(1, RunWith("", 1));
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(
      "[FTAL] 2026/12/15 04:05 Unable to read file 'acme.json', error: read "
      "acme.json: Input/output error\n",
      log.lines[0]);
  EXPECT_EQ(2 * StoreIndex::kBlockEntries, disk.writes.size());
}

/// A disk that raises a stop flag during its `stop_at`-th write, as an
/// interrupt would while the run exports.
struct StoppingDisk : VirtualDisk {
  bool Commit(OutputFile* out, std::string* err) override {
    if (++count == stop_at) RequestStop(stop, 2);
    return VirtualDisk::Commit(out, err);
  }

  StopFlag* stop = nullptr;
  int stop_at = 0;
  std::atomic<int> count{0};
};

TEST(RunStopTest, StartsNoEntryAfterTheStopAndCountsTheRest) {
  // Entries e-0 to e-59; the filter "3" selects the 15 whose number holds
  // a 3.
  std::vector<std::string> entries;
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    entries.push_back(Entry("e-" + n, "cert " + n, "key " + n));
  }
  // Every entry started is finished, both files: the count lies between
  // the entries whose writes reached the stop (two writes each) and those
  // plus the ones in progress then. One at a time with a filter.
  struct Case {
    const char* filter;
    int workers;
    int stop_at;         // 0: raised before the run
    size_t least, most;  // entries exported
  } cases[] = {
      {"", 1, 1, 1, 1},     {"", 3, 1, 1, 3},     {"", 2, 25, 13, 14},
      {"", 2, 120, 60, 60}, {"", 2, 0, 0, 0},     {"3", 2, 1, 1, 1},
      {"3", 2, 4, 2, 2},    {"3", 2, 30, 15, 15}, {"3", 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "filter '" << c.filter << "', " << c.workers
                 << " workers, stop at write " << c.stop_at);
    StopFlag stop;
    StoppingDisk disk;
    disk.stop = &stop;
    disk.stop_at = c.stop_at;
    disk.files["acme.json"] = Store(entries);
    if (c.stop_at == 0) RequestStop(&stop, 2);
    CapturedLog log;
    Settings settings;
    settings.DomainToExtract = c.filter;
    EXPECT_EQ(0, certlift::Run(settings, &disk, &log.log, c.workers, &stop));

    std::vector<bool> exported;  // per selected entry, in list order
    for (int i = 0; i < 60; ++i) {
      std::string main = "e-" + std::to_string(i);
      bool crt = disk.files.count(main + ".crt") > 0;
      EXPECT_EQ(crt, disk.files.count(main + ".key") > 0)
          << main << ": a started entry writes both files";
      if (main.find(c.filter) != std::string::npos) {
        exported.push_back(crt);
      } else {
        EXPECT_FALSE(crt) << main;
      }
    }
    size_t count = std::count(exported.begin(), exported.end(), true);
    size_t first_left = static_cast<size_t>(
        std::find(exported.begin(), exported.end(), false) - exported.begin());
    // With a filter the entries are exported one by one in list order.
    if (*c.filter) {
      EXPECT_EQ(count, first_left);
    }
    // Only the entries in progress when the flag went up are finished after
    // it: no worker starts another one.
    EXPECT_LE(c.least, count);
    EXPECT_GE(c.most, count);
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ("[FTAL] 2026/12/15 04:05 " +
                  InterruptionMessage(InterruptName(2), exported.size() - count,
                                      exported.size()) +
                  "\n",
              log.lines[0]);
    // The run has closed the flag: a later interrupt is not recorded.
    EXPECT_FALSE(RequestStop(&stop, 3));
  }
}

TEST(RunStopTest, UninterruptedRunClosesItsFlagAndLogsNothing) {
  StopFlag stop;
  VirtualDisk disk;
  disk.files["acme.json"] = Store({Entry("a", "c", "k")});
  CapturedLog log;
  EXPECT_EQ(0, certlift::Run(Settings(), &disk, &log.log, 2, &stop));
  EXPECT_EQ("k", disk.files["a.key"]);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(RequestStop(&stop, 2));
  EXPECT_EQ(0, CloseStopFlag(&stop));
}

TEST_F(RunTest, ReportsTheFilesWhoseContentItChanged) {
  // Entry a's files hold their content already; b's certificate does not
  // exist yet and its key is stale; c's certificate cannot be written, so
  // its key (which holds content) is kept; d appears twice.
  const std::string kSans = R"(["x.example"])";
  disk.files["a.crt"] = "ca";
  disk.files["a.key"] = "ka";
  disk.files["b.key"] = "old";
  disk.files["c.key"] = "old";
  disk.failures["c.crt"] = "open c.crt: permission denied";
  disk.files["acme.json"] =
      Store({Entry("d", "cd", "kd", kSans), Entry("a", "ca", "ka", kSans),
             Entry("b", "cb", "kb", kSans), Entry("c", "cc", "kc", kSans),
             Entry("d", "cd", "kd", kSans)});
  for (const char* filter : {"", "x.example"}) {
    SCOPED_TRACE(filter);
    disk.files.erase("b.crt");
    disk.files.erase("d.crt");
    disk.files.erase("d.key");
    disk.files["b.key"] = "old";
    ChangedFiles changed;
    Settings settings;
    settings.DomainToExtract = filter;
    EXPECT_EQ(0,
              certlift::Run(settings, &disk, &log.log, 3, nullptr, &changed));
    EXPECT_EQ((std::vector<std::string>{"b.crt", "b.key", "d.crt", "d.key"}),
              changed.Take());
    EXPECT_EQ(std::vector<std::string>{}, changed.Take());
  }
}

}  // namespace
}  // namespace certlift
