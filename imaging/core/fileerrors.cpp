/*
 * Turns a system error number into a short lower-case phrase. Common file-system failures get
 * fixed wording, and any other code falls back to the C library's message.
 */
#include "fileerrors.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pixmill {

std::string FileErrorText(int error)
{
    switch (error) {
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "the disk quota is used up";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "the file system is read-only";
    case ENOENT: return "the folder no longer exists";
    case EFBIG: return "the file is too large for the file system";
    case EIO: return "input/output error";
    case ENAMETOOLONG: return "the file name is too long";
    default: break;
    }
    // The first letter is lowered so the library's text reads like the fixed phrases.
    std::string text = std::strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace pixmill
