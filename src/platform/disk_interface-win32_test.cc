// What the real disk does on Windows with the security of the files it
// replaces.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <fstream>
#include <string>

#include "platform/disk_interface.h"
#include "platform/win32_util.h"
#include "test_support.h"

namespace certlift {
namespace {

/// The volume and file index of the file `name`, or an unknown identity.
FileIdentity IdentityOfName(const wchar_t* name) {
  HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  FileIdentity identity = IdentityOf(file);
  CloseHandle(file);
  return identity;
}

/// Gives Everyone read access to the file `name` by an entry set on the
/// file itself (not inherited), as an operator would for a service's
/// account. Returns the Win32 error or 0.
DWORD GrantEveryoneRead(const wchar_t* name) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD error =
      GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return error;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                           &everyone);
  EXPLICIT_ACCESS_W grant{};
  grant.grfAccessPermissions = GENERIC_READ;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = NO_INHERITANCE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL next = nullptr;
  error = SetEntriesInAclW(1, &grant, dacl, &next);
  if (error == ERROR_SUCCESS)
    error = SetNamedSecurityInfoW(const_cast<wchar_t*>(name), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  next, nullptr);
  LocalFree(next);
  FreeSid(everyone);
  LocalFree(sd);
  return error;
}

/// Whether the file `name` has an access entry for Everyone set on the file
/// itself.
bool HasOwnEntryForEveryone(const wchar_t* name) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return false;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                           &everyone);
  ACL_SIZE_INFORMATION info{};
  bool found = false;
  if (dacl && GetAclInformation(dacl, &info, sizeof info, AclSizeInformation))
    for (DWORD i = 0; i < info.AceCount && !found; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      found = GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
              ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
              (ace->Header.AceFlags & INHERITED_ACE) == 0 &&
              EqualSid(&ace->SidStart, everyone);
    }
  FreeSid(everyone);
  LocalFree(sd);
  return found;
}

/// Writes `data` to `name` as one entry and syncs.
bool Write(DiskInterface* disk, const std::string& name,
           const std::string& data, std::string* err) {
  OutputFile out;
  if (!disk->OpenOutput(name, data, FileAccess::Private, {}, &out, err))
    return false;
  bool committed = disk->Commit(&out, err);
  disk->EndEntry();
  return committed && disk->Sync(err);
}

/// Whether every access entry of the file `name` came from its folder and
/// its owner is this process's default one: what a file made there gets
/// where the folder hands its entries down (Windows), not where its
/// security is made up from the file's mode bits (wine).
bool SecurityAllInherited(const wchar_t* name) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(
          name, SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
          nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  ACL_SIZE_INFORMATION info{};
  bool inherited =
      dacl && GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
  for (DWORD i = 0; inherited && i < info.AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    inherited = GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
                (ace->AceFlags & INHERITED_ACE) != 0;
  }
  HANDLE token = nullptr;
  alignas(TOKEN_OWNER) unsigned char buffer[256];
  DWORD size = 0;
  inherited =
      inherited && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) &&
      EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
  if (token) CloseHandle(token);
  LocalFree(sd);
  return inherited;
}

TEST(RealDiskInterfaceWin32Test, AFileWithSecurityOfItsOwnKeepsItAndItself) {
  ScopedTempDir dir;
  RealDiskInterface disk;
  std::string err;
  ASSERT_TRUE(Write(&disk, "plain.key", "k1", &err)) << err;
  ASSERT_TRUE(Write(&disk, "granted.key", "k1", &err)) << err;
  // The operator grants a service's account (here Everyone) read access.
  ASSERT_EQ(0u, GrantEveryoneRead(L"granted.key"));
  ASSERT_TRUE(HasOwnEntryForEveryone(L"granted.key"));
  const bool plain_inherited = SecurityAllInherited(L"plain.key");
  const FileIdentity plain = IdentityOfName(L"plain.key");
  const FileIdentity granted = IdentityOfName(L"granted.key");
  ASSERT_TRUE(plain.Known() && granted.Known());

  ASSERT_TRUE(Write(&disk, "plain.key", "k2 longer", &err)) << err;
  ASSERT_TRUE(Write(&disk, "granted.key", "k2 longer", &err)) << err;
  EXPECT_EQ("k2 longer", ReadBytes("plain.key"));
  EXPECT_EQ("k2 longer", ReadBytes("granted.key"));
  // A file with only what its folder gave it is replaced whole; one whose
  // security is its own (every file under wine, which makes a file's
  // security up from its mode bits) is written in place and keeps it.
  EXPECT_EQ(plain_inherited, !(IdentityOfName(L"plain.key") == plain));
  EXPECT_TRUE(IdentityOfName(L"granted.key") == granted);
  EXPECT_TRUE(HasOwnEntryForEveryone(L"granted.key"));
  ASSERT_TRUE(Write(&disk, "granted.key", "k3", &err)) << err;
  EXPECT_EQ("k3", ReadBytes("granted.key"));
  EXPECT_TRUE(HasOwnEntryForEveryone(L"granted.key"));
}

}  // namespace
}  // namespace certlift
