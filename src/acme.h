// Store records and their decoding from the store's JSON text.
#ifndef CERTLIFT_ACME_H_
#define CERTLIFT_ACME_H_

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace certlift {

/// A text of the store. Points into the store's bytes when the JSON string
/// held no escape, otherwise into the owning ACME record's arena.
using Text = std::string_view;

/// The names a certificate covers.
struct Domain {
  Text Main;
  std::vector<Text> Sans;
};

/// One certificate entry of the resolver.
struct Certificate {
  certlift::Domain Domain;
  Text Certificate;  ///< base64 of the certificate file's bytes
  Text Key;          ///< base64 of the private key file's bytes
  Text Store;
};

struct Body {
  Text Status;
  std::vector<Text> Contact;
};

struct Registration {
  certlift::Body Body;
  Text URI;
};

struct Account {
  Text Email;
  certlift::Registration Registration;
  Text PrivateKey;
  Text KeyType;
};

struct Myresolver {
  certlift::Account Account;
  std::vector<certlift::Certificate> Certificates;
};

/// The decoded store. Texts view either the decoded content (which must
/// outlive the record) or `arena`, whose few large blocks hold the texts
/// whose escapes or invalid UTF-8 had to be rewritten.
struct ACME {
  certlift::Myresolver Myresolver;
  std::deque<std::string> arena;
};

/// Decodes the store's JSON `content` into the empty record `acme`.
/// On failure returns false and sets `err`; `acme` must then not be used.
bool DecodeStore(std::string_view content, ACME* acme, std::string* err);

}  // namespace certlift

#endif  // CERTLIFT_ACME_H_
