/*
 * Compares the file's owner with the effective user id; a failed stat means false.
 */
#include "daemon/AdditionalConfig.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qs {

bool AdditionalConfig::ownedByProcessUser(Path_cref file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

} // namespace qs
