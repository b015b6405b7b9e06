/*
 * Reads whole files and creates folders and files that only their owner can use. The folder
 * function climbs to the nearest existing ancestor and creates downwards from there, while the
 * file function checks the mode bits and changes them only when group or other has access. Both
 * report failures through `ec`.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvara {

std::string read_whole_file(const char* path) {
    std::string data;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}

bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty()) return true;
    if (std::filesystem::is_directory(dir, ec)) return true;
    const auto parent = dir.parent_path();
    // Parents come first because mkdir makes only one level; `parent != dir` ends the recursion at
    // the root, which is its own parent.
    if (!parent.empty() && parent != dir && !create_private_directories(parent, ec)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    // Saved at once, since the is_directory call below can overwrite errno.
    const int err = errno;
    // Another process may have made it in the meantime; anything else at that path is an error.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return true;
    ec.assign(err == EEXIST ? ENOTDIR : err, std::generic_category());
    return false;
}

bool make_file_private(const std::filesystem::path& path, bool create, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (!create) {
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;
            ec.assign(errno, std::generic_category());
            return false;
        }
        // For 0644, the test gives 044, so chmod receives 0600; owner and special bits survive.
        if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        return true;
    }
    // Without O_TRUNC existing content stays. The 0600 applies only on creation, so an existing
    // file's mode still needs the check below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 07700) == 0);
    if (!ok) ec.assign(errno, std::generic_category());
    ::close(fd);
    return ok;
}

}  // namespace kelvara
