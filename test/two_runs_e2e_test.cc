// Two runs in one output folder at once, over two stores: they take turns.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "gtest/gtest.h"
#include "test_support.h"

namespace certlift {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 200;

std::string Name(int i) { return "n" + std::to_string(i) + ".example"; }

/// Store `which` ('A' or 'B'): the same names, each its own contents.
std::string TwoRunStore(char which) {
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i) {
    const std::string tag = std::string(1, which) + std::to_string(i);
    entries.push_back(Entry(Name(i), Base64Encode("cert " + tag),
                            Base64Encode("key " + tag)));
  }
  return Store(entries);
}

TEST(TwoRunsTest, RunsInOneFolderTakeTurns) {
  ScopedTempDir dir;
  WriteFile("a.json", TwoRunStore('A'));
  WriteFile("b.json", TwoRunStore('B'));
  const int tries = std::getenv("CERTLIFT_TWO_RUN_TRIES")
                        ? std::atoi(std::getenv("CERTLIFT_TWO_RUN_TRIES"))
                        : 50;
  const std::regex wait_line(
      "^\\[ERRO\\] \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d waiting for another run "
      "that writes in the output folder\n$");
  std::mt19937 random(std::random_device{}());
  int mixed_tries = 0, waits = 0, bad_logs = 0;
  for (int t = 0; t < tries; ++t) {
    const fs::path out = dir.path / ("out" + std::to_string(t));
    fs::create_directory(out);
    const fs::path link = dir.path / ("link" + std::to_string(t));
    fs::create_directory_symlink(out.filename(), link);
    // Every other try starts from a folder the other store filled.
    const bool filled = t % 2 == 1;
    if (filled) {
      ProcessResult r = RunProcess(g_certlift, {"-acme", "../b.json"}, out);
      ASSERT_EQ(0, r.status) << r.out;
    }
    const int delay_ms = std::uniform_int_distribution<int>(0, 200)(random);
    ProcessResult first, second;
    std::thread a([&] {
      first = RunProcess(g_certlift, {"-acme", "../a.json"}, out);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Through a link to the folder, so that the two runs' captured
    // outputs (kept beside the folder they run in) stay apart.
    second = RunProcess(g_certlift, {"-acme", "../b.json"}, link);
    a.join();
    EXPECT_EQ(0, first.status);
    EXPECT_EQ(0, second.status);
    for (const ProcessResult* r : {&first, &second}) {
      if (r->out.empty()) continue;
      if (std::regex_match(r->out, wait_line)) {
        ++waits;
      } else {
        ++bad_logs;
        ADD_FAILURE() << "try " << t << ": " << r->out.substr(0, 500);
      }
    }
    int mixed = 0;
    for (int i = 0; i < kEntries; ++i) {
      const std::string crt = ReadBytes(out / (Name(i) + ".crt"));
      const std::string key = ReadBytes(out / (Name(i) + ".key"));
      const bool whole_a = crt == "cert A" + std::to_string(i) &&
                           key == "key A" + std::to_string(i);
      const bool whole_b = crt == "cert B" + std::to_string(i) &&
                           key == "key B" + std::to_string(i);
      if (!whole_a && !whole_b) ++mixed;
    }
    EXPECT_EQ(0, mixed) << "try " << t << (filled ? ", filled" : ", empty");
    if (mixed > 0) ++mixed_tries;
    // Each run ended, and nothing of theirs is left but the pairs.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(out)) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(2u * kEntries, files) << "try " << t;
    fs::remove_all(out);
    fs::remove(link);
  }
  std::cout << tries << " tries: " << mixed_tries << " with mixed pairs, "
            << waits << " runs waited, " << bad_logs << " with other lines\n";
}

}  // namespace
}  // namespace certlift
