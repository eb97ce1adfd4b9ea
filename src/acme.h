// Store records, the store keys that fill their fields, and the decoding
// of a whole store's JSON text into them.
#ifndef CERTLIFT_ACME_H_
#define CERTLIFT_ACME_H_

#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace certlift {

/// A text of the store. Points into the store's bytes when the JSON string
/// held no escape, otherwise into a buffer of rewritten texts.
using Text = std::string_view;

/// One field of `Record`: the store key that fills it, its name in failure
/// messages, and the member it is.
template <class Record, class Value>
struct Field {
  const char* key;
  const char* name;
  Value Record::*member;
};

/// The fields of a record, in a `fields` tuple of Field. The checking pass
/// and the readers both work from it: adding a field is one line in the
/// record and one in its schema.
template <class Record>
struct Schema;

/// The names a certificate covers.
struct Domain {
  Text Main;
  std::vector<Text> Sans;
};
template <>
struct Schema<Domain> {
  static constexpr auto fields = std::make_tuple(
      Field<Domain, Text>{"main", "Main", &Domain::Main},
      Field<Domain, std::vector<Text>>{"sans", "Sans", &Domain::Sans});
};

/// One certificate entry of the resolver.
struct Certificate {
  certlift::Domain Domain;
  Text Certificate;  ///< base64 of the certificate file's bytes
  Text Key;          ///< base64 of the private key file's bytes
  Text Store;
};
template <>
struct Schema<Certificate> {
  using C = Certificate;
  static constexpr auto fields = std::make_tuple(
      Field<C, Domain>{"domain", "Domain", &C::Domain},
      Field<C, Text>{"certificate", "Certificate", &C::Certificate},
      Field<C, Text>{"key", "Key", &C::Key},
      Field<C, Text>{"Store", "Store", &C::Store});
};

struct Body {
  Text Status;
  std::vector<Text> Contact;
};
template <>
struct Schema<Body> {
  static constexpr auto fields = std::make_tuple(
      Field<Body, Text>{"status", "Status", &Body::Status},
      Field<Body, std::vector<Text>>{"contact", "Contact", &Body::Contact});
};

struct Registration {
  certlift::Body Body;
  Text URI;
};
template <>
struct Schema<Registration> {
  static constexpr auto fields = std::make_tuple(
      Field<Registration, Body>{"body", "Body", &Registration::Body},
      Field<Registration, Text>{"uri", "URI", &Registration::URI});
};

struct Account {
  Text Email;
  certlift::Registration Registration;
  Text PrivateKey;
  Text KeyType;
};
template <>
struct Schema<Account> {
  using A = Account;
  static constexpr auto fields = std::make_tuple(
      Field<A, Text>{"Email", "Email", &A::Email},
      Field<A, Registration>{"Registration", "Registration", &A::Registration},
      Field<A, Text>{"PrivateKey", "PrivateKey", &A::PrivateKey},
      Field<A, Text>{"KeyType", "KeyType", &A::KeyType});
};

struct Myresolver {
  certlift::Account Account;
  std::vector<certlift::Certificate> Certificates;
};
template <>
struct Schema<Myresolver> {
  using M = Myresolver;
  static constexpr auto fields =
      std::make_tuple(Field<M, Account>{"Account", "Account", &M::Account},
                      Field<M, std::vector<Certificate>>{
                          "Certificates", "Certificates", &M::Certificates});
};

/// The decoded store. Texts view either the decoded content (which must
/// outlive the record) or `arena`, whose few large blocks hold the texts
/// whose escapes or invalid UTF-8 had to be rewritten.
struct ACME {
  certlift::Myresolver Myresolver;
  std::deque<std::string> arena;
};
template <>
struct Schema<ACME> {
  static constexpr auto fields = std::make_tuple(
      Field<ACME, Myresolver>{"myresolver", "Myresolver", &ACME::Myresolver});
};

/// Decodes the store's JSON `content` into the empty record `acme`.
/// On failure returns false and sets `err`; `acme` must then not be used.
bool DecodeStore(std::string_view content, ACME* acme, std::string* err);

}  // namespace certlift

#endif  // CERTLIFT_ACME_H_
