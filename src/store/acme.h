// Store records and their schema: the store keys that fill their fields.
#ifndef CERTLIFT_ACME_H_
#define CERTLIFT_ACME_H_

#include <stdint.h>

#include <array>
#include <string_view>
#include <tuple>
#include <vector>

namespace certlift {

/// A text of the store. Points into the store's bytes when the JSON string
/// held no escape, otherwise into a buffer of rewritten texts.
using TextView = std::string_view;

/// Which of an entry's names a field holds, for the filter that selects
/// entries by name.
enum class NameRole : uint8_t { None, Main, Alternative };

/// One field of `Record`: the store key that fills it, its name in failure
/// messages, the member it is, and the name it holds, if any.
template <class Record, class Value>
struct Field {
  const char* key;
  const char* name;
  Value Record::*member;
  NameRole role = NameRole::None;
};

/// The fields of a record, in a `fields` tuple of Field. The checking pass
/// and the readers both work from it: adding a field is one line in the
/// record and one in its schema.
template <class Record>
struct Schema;

/// The store keys of `Record`'s fields, in the order of its schema.
template <class Record>
inline constexpr auto kFieldKeys = std::apply(
    [](auto... f) {
      return std::array<std::string_view, sizeof...(f)>{f.key...};
    },
    Schema<Record>::fields);

/// The names a certificate covers.
struct Domain {
  TextView Main;
  std::vector<TextView> Sans;
};
template <>
struct Schema<Domain> {
  static constexpr auto fields = std::make_tuple(
      Field<Domain, TextView>{"main", "Main", &Domain::Main, NameRole::Main},
      Field<Domain, std::vector<TextView>>{"sans", "Sans", &Domain::Sans,
                                           NameRole::Alternative});
};

/// One certificate entry of the resolver.
struct Certificate {
  certlift::Domain Domain;
  TextView Certificate;  ///< base64 of the certificate file's bytes
  TextView Key;          ///< base64 of the private key file's bytes
  TextView Store;
};
template <>
struct Schema<Certificate> {
  using C = Certificate;
  static constexpr auto fields = std::make_tuple(
      Field<C, Domain>{"domain", "Domain", &C::Domain},
      Field<C, TextView>{"certificate", "Certificate", &C::Certificate},
      Field<C, TextView>{"key", "Key", &C::Key},
      Field<C, TextView>{"Store", "Store", &C::Store});
};

struct Body {
  TextView Status;
  std::vector<TextView> Contact;
};
template <>
struct Schema<Body> {
  static constexpr auto fields = std::make_tuple(
      Field<Body, TextView>{"status", "Status", &Body::Status},
      Field<Body, std::vector<TextView>>{"contact", "Contact", &Body::Contact});
};

struct Registration {
  certlift::Body Body;
  TextView URI;
};
template <>
struct Schema<Registration> {
  static constexpr auto fields = std::make_tuple(
      Field<Registration, Body>{"body", "Body", &Registration::Body},
      Field<Registration, TextView>{"uri", "URI", &Registration::URI});
};

struct Account {
  TextView Email;
  certlift::Registration Registration;
  TextView PrivateKey;
  TextView KeyType;
};
template <>
struct Schema<Account> {
  using A = Account;
  static constexpr auto fields = std::make_tuple(
      Field<A, TextView>{"Email", "Email", &A::Email},
      Field<A, Registration>{"Registration", "Registration", &A::Registration},
      Field<A, TextView>{"PrivateKey", "PrivateKey", &A::PrivateKey},
      Field<A, TextView>{"KeyType", "KeyType", &A::KeyType});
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

/// The whole store.
struct ACME {
  certlift::Myresolver Myresolver;
};
template <>
struct Schema<ACME> {
  static constexpr auto fields = std::make_tuple(
      Field<ACME, Myresolver>{"myresolver", "Myresolver", &ACME::Myresolver});
};

}  // namespace certlift

#endif  // CERTLIFT_ACME_H_
