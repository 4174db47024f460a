// Program lookup, descriptor closing, whole-file locks and directory lists.
#include "device/qvfileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "utilities/platform/qvclosedescriptors.h"

namespace {

// A zero length from offset 0 (SEEK_SET) covers the whole file, including bytes added after the
// lock is taken.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

int SetLock(int fd, short type) {
  struct flock lock = WholeFile(type);
  // F_SETLKW waits until the lock is granted. Any failure, including a wait interrupted by a
  // signal, answers 0.
  return fcntl(fd, F_SETLKW, &lock) == 0 ? 1 : 0;
}

// The block is zero-filled, so callers that copy fewer bytes than its size get a NUL terminator
// without writing one.
char* Allocate(qv_allocator_fn allocator, size_t size) {
  if (allocator == nullptr) return nullptr;
  char* block = static_cast<char*>(allocator(size));
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

using FileTest = bool (*)(const struct stat&);
bool Present(const struct stat&) { return true; }
// Only the owner and group execute bits (0110) are tested on a regular file.
bool Executable(const struct stat& info) { return S_ISREG(info.st_mode) && (info.st_mode & 0110) != 0; }

bool Passes(const char* path, FileTest test) {
  struct stat info {};
  return stat(path, &info) == 0 && test(info);
}

// The name itself, then the name in each PATH directory (an empty component
// is the current directory).
int SearchPath(const char* name, qv_allocator_fn allocator, qv_deallocator_fn deallocator, FileTest test) {
  if (name == nullptr || allocator == nullptr || deallocator == nullptr) return 0;
  // The name is tried as given first, relative to the current directory unless it is absolute.
  if (Passes(name, test)) return 1;
  const char* path = std::getenv("PATH");
  if (path == nullptr || *name == '\0') return 0;
  const size_t nameLength = std::strlen(name);
  const size_t pathLength = std::strlen(path);
  // One buffer holds the longest candidate: any directory, '/', the name.
  char* candidate = Allocate(allocator, pathLength + nameLength + 3);
  if (candidate == nullptr) return -1;
  int found = 0;
  const char* start = path;
  while (found == 0) {
    const char* end = std::strchr(start, ':');
    const size_t length = end == nullptr ? std::strlen(start) : static_cast<size_t>(end - start);
    // An empty component comes from a leading or trailing ':' or from "::".
    if (length == 0) {
      candidate[0] = '.';
      candidate[1] = '\0';
    } else {
      std::memcpy(candidate, start, length);
      candidate[length] = '\0';
    }
    std::strcat(candidate, "/");
    std::strcat(candidate, name);
    if (Passes(candidate, test)) found = 1;
    // The last component has no ':' after it. Otherwise the search stops at the first candidate
    // that passes.
    if (end == nullptr) break;
    start = end + 1;
  }
  deallocator(candidate);
  return found;
}

}  // namespace

int qvfile_lock(int fd) noexcept { return SetLock(fd, F_WRLCK); }

int qvfile_unlock(int fd) noexcept { return SetLock(fd, F_UNLCK); }

// F_GETLK reports only a conflicting lock of another process. So this answers that holder's pid, 0
// when none conflicts (including a lock held by the caller), or -1 when fcntl fails.
int qvfile_is_locked(int fd) noexcept {
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_GETLK, &lock) != 0) return -1;
  return lock.l_type == F_UNLCK ? 0 : static_cast<int>(lock.l_pid);
}

char* qvfile_clear_quotes(const char* text, long length, qv_allocator_fn allocator,
                          qv_deallocator_fn) noexcept {
  if (text == nullptr || length < 0) return nullptr;
  const char first = length > 0 ? text[0] : '\0';
  // Only one matching outer pair is removed. For example, "abc" in double quotes with length 5
  // gives start 1 and kept 3, which is abc. A lone quote character, or mismatched ends, is copied
  // whole.
  const bool quoted = length >= 2 && (first == '"' || first == '\'') && text[length - 1] == first;
  const long start = quoted ? 1 : 0;
  const long kept = quoted ? length - 2 : length;
  char* copy = Allocate(allocator, static_cast<size_t>(kept) + 1);
  if (copy != nullptr) std::memcpy(copy, text + start, static_cast<size_t>(kept));
  return copy;
}

char* qvfile_get_exe_name_from_command(const char* command, qv_allocator_fn allocator,
                                       qv_deallocator_fn deallocator) noexcept {
  if (command == nullptr || deallocator == nullptr) return nullptr;
  const size_t size = std::strlen(command) + 1;
  // The word and the quoted part are never longer than the command.
  char* word = Allocate(allocator, size);
  char* quoted = Allocate(allocator, size);
  if (word == nullptr || quoted == nullptr) {
    if (word != nullptr) deallocator(word);
    if (quoted != nullptr) deallocator(quoted);
    return nullptr;
  }
  size_t wordLength = 0;
  size_t quotedLength = 0;
  bool inQuotes = false;
  bool sawQuoted = false;
  // Returns the first word. Quoted runs are gathered apart and joined to the word at the closing
  // quote, and any quote character closes the open run. For example, a command whose first word is
  // "my prog" in double quotes, followed by -x, gives my prog.
  for (size_t i = 0; command[i] != '\0'; ++i) {
    const char c = command[i];
    char* target = inQuotes ? quoted : word;
    size_t& targetLength = inQuotes ? quotedLength : wordLength;
    if (c == '\\') {
      const char next = command[i + 1];
      if (next == '\0') {
        target[targetLength++] = c;
        break;
      }
      if (!IsBlank(next)) target[targetLength++] = c;
      target[targetLength++] = next;
      if (inQuotes) sawQuoted = true;
      ++i;
    } else if (c == '"' || c == '\'') {
      // Empty quotes add nothing to the word. A run whose quote is never closed is freed without
      // being joined.
      if (inQuotes && sawQuoted) {
        std::memcpy(word + wordLength, quoted, quotedLength);
        wordLength += quotedLength;
        quotedLength = 0;
      }
      inQuotes = !inQuotes;
      sawQuoted = false;
    } else if (inQuotes) {
      quoted[quotedLength++] = c;
      sawQuoted = true;
    } else if (IsBlank(c)) {
      // Blanks before the program are not part of it.
      if (wordLength != 0) break;
    } else {
      word[wordLength++] = c;
    }
  }
  deallocator(quoted);
  // The word never outgrows the command's length, so the NUL fits in the size bytes.
  word[wordLength] = '\0';
  return word;
}

// Answers 1 when found, 0 when not or when an argument is null, and -1 when the search buffer
// cannot be allocated.
int qvfile_exists_q(const char* name, qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept {
  return SearchPath(name, allocator, deallocator, Present);
}

int qvfile_executable_q(const char* name, qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept {
  return SearchPath(name, allocator, deallocator, Executable);
}

int qvfile_load_dir_names(const char* directory, std::map<std::string, int>* names) noexcept {
  if (directory == nullptr || names == nullptr) return -1;
  // The map is cleared even when the directory cannot be opened. That case answers 0, like
  // success. Entries such as "." and ".." that readdir returns are kept.
  names->clear();
  DIR* listing = opendir(directory);
  if (listing == nullptr) return 0;
  try {
    while (const dirent* entry = readdir(listing)) (*names)[entry->d_name] = 1;
  } catch (...) {
    // An exception while filling the map leaves it empty but still answers 0.
    names->clear();
  }
  closedir(listing);
  return 0;
}

void qvfile_close_open_file_references_except(const int* keep, int count) noexcept {
  Quorvane::platform::CloseDescriptorsExcept(keep, count);
}

void qvfile_close_open_file_references() noexcept { Quorvane::platform::CloseDescriptorsExcept(nullptr, 0); }

// Words are checked in order. An empty or null word answers missing, a non-digit answers 0 at
// once, and a count of 0 answers 1. For example, {"12","x"} gives 0, {"12",""} gives missing, and
// {"x",""} gives 0.
int qvu_allnumeric(int count, const char* const* words, int missing) noexcept {
  for (int i = 0; i < count; ++i) {
    const char* word = words == nullptr ? nullptr : words[i];
    if (word == nullptr || *word == '\0') return missing;
    for (const char* c = word; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9') return 0;
    }
  }
  return 1;
}
