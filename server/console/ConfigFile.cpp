/*
 * Reads a file whole and replaces it by way of a temporary file that is renamed over it. Both
 * functions report failure through a bool and an error text built from errno. A write keeps the
 * first error it meets, closes the descriptor in any case and removes the temporary file if the
 * rename was not reached or failed.
 */
#include "console/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace qserver {
namespace {

// Reads errno, so it must be called right after the failing call, before another one can change
// it.
std::string Failure(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// "a.json" gives ".", "/a.json" gives "/", and "/etc/q/a.json" gives "/etc/q".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = Failure("cannot read", path);
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    mode_t mode = 0600;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        // The mask drops the file type bits and keeps the permission bits.
        mode = status.st_mode & 07777;
    }
    std::string temporary = path + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable buffer that ends in
    // a zero byte.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = Failure("cannot make a temporary file beside", path);
        return false;
    }
    temporary = name.data();
    bool ok = ::fchmod(fd, mode) == 0;
    if (!ok) {
        error = Failure("cannot set the mode of", temporary);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (size_t written = 0; ok && written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = Failure("cannot write", temporary);
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Must come before the rename, or a power cut could leave path naming a file whose bytes never
    // reached the disk.
    if (ok && ::fsync(fd) != 0) {
        error = Failure("cannot flush", temporary);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = Failure("cannot close", temporary);
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = Failure("cannot rename the new file over", path);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const std::string folder = FolderOf(path);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        error = Failure("the file is replaced, but cannot flush its folder", folder);
        if (dir >= 0) {
            ::close(dir);
        }
        return false;
    }
    ::close(dir);
    return true;
}

}  // namespace qserver
