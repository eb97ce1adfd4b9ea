// The names of the new files a run writes beside the output names until
// they take them: made and read in one place, so that the run that makes
// them and the one that tidies up after a killed run agree.
#ifndef CERTLIFT_NEW_FILE_NAME_H_
#define CERTLIFT_NEW_FILE_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace certlift {

/// The most bytes of an output name that the name of a new file carries:
/// with the dots, the random part and ".tmp" it then fits any file system
/// that takes names of 255 bytes.
constexpr size_t kNewFileLeafBytes = 200;

/// The part of the output name `leaf` that the names of its new files
/// carry: all of it, or its first kNewFileLeafBytes bytes at most, cut
/// before a UTF-8 character's continuation byte.
std::string_view NewFileLeaf(std::string_view leaf);

/// A new file's name beside the output name `leaf`: "." + NewFileLeaf +
/// "." + the 12 lowest hex digits of `random`, in lower case, + ".tmp";
/// hidden, and never an entry's "<main>.crt" or ".key".
std::string NewFileName(std::string_view leaf, uint64_t random);

/// Whether `file` is named as NewFileName names; sets `leaf` to the part of
/// the output name it carries.
bool IsNewFileName(const std::string& file, std::string* leaf);

}  // namespace certlift

#endif  // CERTLIFT_NEW_FILE_NAME_H_
