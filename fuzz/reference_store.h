// A second decoder of the store, written apart from the program's own for
// checks that compare the two: slow and plain, a recursive descent over the
// whole content into records that own every text and list.
#ifndef CERTLIFT_FUZZ_REFERENCE_STORE_H_
#define CERTLIFT_FUZZ_REFERENCE_STORE_H_

#include <string>
#include <string_view>
#include <vector>

namespace certlift::reference {

struct Domain {
  std::string Main;
  std::vector<std::string> Sans;
  bool operator==(const Domain&) const = default;
};

struct Certificate {
  reference::Domain Domain;
  std::string Certificate;
  std::string Key;
  std::string Store;
  bool operator==(const struct Certificate&) const = default;
};

struct Body {
  std::string Status;
  std::vector<std::string> Contact;
  bool operator==(const Body&) const = default;
};

struct Registration {
  reference::Body Body;
  std::string URI;
  bool operator==(const Registration&) const = default;
};

struct Account {
  std::string Email;
  reference::Registration Registration;
  std::string PrivateKey;
  std::string KeyType;
  bool operator==(const Account&) const = default;
};

struct Myresolver {
  reference::Account Account;
  std::vector<reference::Certificate> Certificates;
  bool operator==(const Myresolver&) const = default;
};

struct ACME {
  reference::Myresolver Myresolver;
  bool operator==(const ACME&) const = default;
};

/// Decodes the store's JSON `content` into `acme`, by the program's rules
/// and with its failure texts; on failure returns false and sets `err`.
/// Recurses once per level of nesting, up to 10000 levels: give it a stack
/// of kStackBytes.
bool Decode(std::string_view content, ACME* acme, std::string* err);

/// Stack for Decode at the deepest nesting it accepts: under AddressSanitizer
/// a level takes about a kilobyte, so this leaves four times the room.
constexpr size_t kStackBytes = size_t{64} << 20;

/// Names the first field in which `a` and `b` differ, with both values;
/// empty when they are equal.
std::string FirstDifference(const ACME& a, const ACME& b);

}  // namespace certlift::reference

#endif  // CERTLIFT_FUZZ_REFERENCE_STORE_H_
