#include "store_generator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace certlift {

namespace {

/// A small generator with a fixed algorithm, so that a start value gives
/// the same store with every compiler and library (splitmix64).
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  /// A number in [0, n).
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

struct Material {
  std::string key;
  std::string chain;
};

bool ReadWhole(const std::filesystem::path& path, std::string* out,
               std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read " + path.string();
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

/// `text` broken into lines of `width` characters, each line ended by
/// `escape` (a JSON escape such as \n), ready to stand in a JSON string.
std::string Broken(const std::string& text, size_t width,
                   const std::string& escape) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    out.append(text, i, width);
    out += escape;
  }
  return out;
}

/// The base64 text of `bytes` as it stands in the store: usually on one
/// line, sometimes broken as PEM (64, LF) or MIME (76, CR LF) breaks it.
std::string StoredText(const std::string& bytes, unsigned broken_one_in,
                       Random* random) {
  std::string text = Base64(bytes);
  if (broken_one_in == 0 || random->Below(broken_one_in) != 0) return text;
  return random->Below(2) == 0 ? Broken(text, 64, "\\n")
                               : Broken(text, 76, "\\r\\n");
}

std::string Base36(size_t n) {
  std::string s;
  do {
    s += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n != 0);
  std::reverse(s.begin(), s.end());
  return s;
}

const char* const kWords[] = {
    "bakery", "garage", "studio",  "clinic", "atelier", "books",
    "coffee", "dental", "florist", "gym",    "hotel",   "kitchen",
    "legal",  "market", "nursery", "optics", "pharma",  "realty",
    "salon",  "tailor", "travel",  "vet",    "winery",  "yoga"};
const char* const kZones[] = {"example.com", "example.org", "example.net",
                              "shop.example", "customers.example"};
const char* const kHosts[] = {"www", "mail", "api",    "shop",
                              "cdn", "app",  "portal", "static"};

/// A nest of arrays and objects, alternating, `levels` deep; the
/// innermost one is empty.
std::string Nest(int levels) {
  std::string open;
  std::string close;
  for (int j = 0; j < levels; ++j) {
    bool last = j + 1 == levels;
    if (j % 2 == 0) {
      open += last ? "[]" : "[";
      if (!last) close += ']';
    } else {
      open += last ? "{}" : "{\"n\": ";
      if (!last) close += '}';
    }
  }
  std::reverse(close.begin(), close.end());
  return open + close;
}

}  // namespace

bool GenerateStore(const std::string& pool_dir, const StoreShape& shape,
                   std::string* store, std::string* err, StoreFacts* facts) {
  namespace fs = std::filesystem;
  std::vector<fs::path> keys;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(pool_dir, ec)) {
    fs::path p = e.path();
    if (p.extension() == ".key" && p.stem() != "account") keys.push_back(p);
  }
  if (ec) {
    *err = "cannot list " + pool_dir + ": " + ec.message();
    return false;
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Material> pool(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    fs::path chain = keys[i];
    chain.replace_extension(".crt");
    if (!ReadWhole(keys[i], &pool[i].key, err) ||
        !ReadWhole(chain, &pool[i].chain, err))
      return false;
  }
  std::string account_key;
  if (pool.empty()) {
    *err = "no material in " + pool_dir;
    return false;
  }
  if (!ReadWhole(fs::path(pool_dir) / "account.key", &account_key, err))
    return false;

  StoreFacts got;
  got.entries = shape.entries;
  Random random{shape.start};
  std::string& s = *store;
  s.clear();
  s += "{\n  \"myresolver\": {\n    \"Account\": {\n";
  s += "      \"Email\": \"ops@example.org\",\n";
  s += "      \"Registration\": {\n        \"body\": {\n";
  s += "          \"status\": \"valid\",\n          \"contact\": [\n";
  s += "            \"mailto:ops@example.org\"\n          ]\n        },\n";
  s += "        \"uri\": \"https://acme.invalid/acme/acct/4711\"\n      },\n";
  s += "      \"PrivateKey\": \"" + Base64(account_key) + "\",\n";
  s += "      \"KeyType\": \"4096\"\n    },\n";
  s += "    \"Certificates\": [";
  for (size_t i = 0; i < shape.entries; ++i) {
    if (i != 0) s.append(shape.gap, ' ');
    size_t entry_start = s.size();
    // The index makes every main name distinct; the rest makes it look
    // like a customer's domain, a wildcard now and then. The zone is drawn
    // before the word: the order in which GCC happened to draw them when
    // both calls stood in one expression, so that a start value still
    // gives the stores it gave then.
    const char* zone = kZones[random.Below(std::size(kZones))];
    const char* word = kWords[random.Below(std::size(kWords))];
    bool picked = shape.picked_one_in != 0 &&
                  i % shape.picked_one_in == shape.picked_one_in / 2;
    std::string base = std::string(word) + "-" + Base36(i) +
                       (picked ? kPickedLabel : ".") + zone;
    if (picked) ++got.picked;
    bool wildcard = random.Below(20) == 0;
    std::string main = wildcard ? "*." + base : base;
    std::vector<std::string> sans;
    size_t san_count = random.Below(6);
    if (i == 0 && shape.many_sans != 0) san_count = shape.many_sans;
    if (wildcard && san_count > 0) sans.push_back(base);
    for (size_t k = 0; sans.size() < san_count; ++k) {
      if (k < std::size(kHosts)) {
        sans.push_back(std::string(kHosts[k]) + "." + base);
      } else {
        sans.push_back("h" + Base36(k) + "." + base);
      }
    }
    size_t material = random.Below(pool.size());
    // A renewal keeps the key type: the pool holds its material in pairs
    // of one type each (rsa2048-1 and rsa2048-2, ...), sorted by name.
    if (shape.renewed_one_in != 0 &&
        i % shape.renewed_one_in == shape.renewed_one_in / 4) {
      material = (material ^ 1) < pool.size() ? material ^ 1
                                              : (material + 1) % pool.size();
      ++got.renewed;
    }
    const Material& m = pool[material];

    s += i == 0 ? "\n" : ",\n";
    s += "      {\n        \"domain\": {\n          \"main\": \"" + main + "\"";
    if (!sans.empty()) {
      s += ",\n          \"sans\": [";
      for (size_t k = 0; k < sans.size(); ++k)
        s += (k == 0 ? "\n            \"" : ",\n            \"") + sans[k] +
             "\"";
      s += "\n          ]";
    }
    s += "\n        },\n        \"certificate\": \"";
    s += StoredText(m.chain, shape.broken_one_in, &random);
    s += "\",\n        \"key\": \"";
    s += StoredText(m.key, shape.broken_one_in, &random);
    s += "\",\n        \"Store\": \"default\"";
    // The top-level object, "myresolver", "Certificates" and the entry
    // stand at levels 1 to 4; the nest starts at level 5.
    if (shape.nest_level >= 5 && i == shape.entries / 2)
      s += ",\n        \"Nest\": " + Nest(shape.nest_level - 4);
    s += "\n      }";
    got.largest_entry = std::max(got.largest_entry, s.size() - entry_start);
    got.entry_bytes += s.size() - entry_start;
  }
  s += shape.entries == 0 ? "]\n  }\n}\n" : "\n    ]\n  }\n}\n";
  if (facts != nullptr) *facts = got;
  return true;
}

void GenerateFillerStore(const std::string& element, size_t count,
                         std::string* store, StoreFacts* facts) {
  std::string& s = *store;
  s.clear();
  s.reserve(count * (element.size() + 1) + 64);
  s += "{\"myresolver\":{\"Certificates\":[";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) s += ',';
    s += element;
  }
  s += "]}}\n";
  if (facts != nullptr)
    *facts = {count, 0, element.size(), 0, count * element.size()};
}

const std::string& PerfStore(const char* pool_dir) {
  static const std::string store = [pool_dir] {
    StoreShape shape;
    if (const char* n = std::getenv("CERTLIFT_PERF_ENTRIES"))
      shape.entries = std::strtoull(n, nullptr, 10);
    std::string s;
    std::string err;
    if (!GenerateStore(pool_dir, shape, &s, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    return s;
  }();
  return store;
}

}  // namespace certlift
