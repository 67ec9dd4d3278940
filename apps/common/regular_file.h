// How the programs open a file named on their command line for reading. The file is opened once,
// without waiting on it, and what was opened is judged: a FIFO would hold the opener until a
// writer came, and a path judged before it is opened may name a FIFO by then. What is read
// comes from the descriptor judged.

#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <string>
#include <utility>

namespace command_line {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// What opening found: a regular file, or why not. `error` is the system's error of the open (its
// reason in strerror's words); else the file opened was a folder, or not a regular file.
struct Opening {
  int error = 0;
  bool folder = false;
  bool not_regular = false;
  // The size of the regular file as it was opened.
  off_t size = 0;
  bool ok() const { return error == 0 && !folder && !not_regular; }
};

// The descriptor of the regular file, blocking again, or -1 with `opening` saying why.
inline int OpenRegularDescriptor(const std::string& path, Opening& opening) {
  opening = {};
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    opening.error = errno;
    return -1;
  }
  struct stat info {};
  int flags = 0;
  if (fstat(descriptor, &info) != 0) {
    opening.error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    opening.folder = true;
  } else if (!S_ISREG(info.st_mode)) {
    opening.not_regular = true;
  } else if ((flags = fcntl(descriptor, F_GETFL)) < 0 ||
             fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    opening.error = errno;
  } else {
    opening.size = info.st_size;
    return descriptor;
  }
  close(descriptor);
  return -1;
}

// The regular file as a FILE, or null with `opening` saying why.
inline OpenFile OpenRegular(const std::string& path, Opening& opening) {
  const int descriptor = OpenRegularDescriptor(path, opening);
  if (descriptor < 0) return nullptr;
  OpenFile file(fdopen(descriptor, "rb"));
  if (!file) {
    opening.error = errno;
    close(descriptor);
  }
  return file;
}

// The same as a stream that seeks, which fails at once if the file was refused. The stream owns
// the descriptor.
class RegularStream final : public std::istream {
 public:
  explicit RegularStream(const std::string& path) : std::istream(nullptr) {
    const int descriptor = OpenRegularDescriptor(path, opening_);
    if (descriptor >= 0) {
      buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(descriptor,
                                                                 std::ios::in | std::ios::binary);
      if (!buffer_->is_open()) {
        close(descriptor);
        buffer_.reset();
        opening_.error = EBADF;
      }
    }
    if (buffer_) {
      rdbuf(buffer_.get());
    } else {
      setstate(std::ios::failbit);
    }
  }

  const Opening& opening() const { return opening_; }

 private:
  Opening opening_;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace command_line
