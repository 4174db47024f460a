// The program's sync folder, named by QUORVANE_TMPDIR, where it cannot be
// made: the program ends with status 1 and says why on standard error, as it
// says of a link it cannot open. Where it can be made, it is, and the program
// goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "support/qvtest.h"
#include "tests/application/qvprogramprocess.h"

namespace {

using namespace std::chrono_literals;

struct FolderCase {
  const char* label;
  // Made in a fresh folder: a regular file of this path (empty: none), and
  // the path QUORVANE_TMPDIR names.
  const char* file;
  const char* given;
  // The alert's text after the sync folder's path, with the fresh folder for
  // %; empty for no output at all.
  const char* told;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

std::string Filled(std::string text, const std::string& folder) {
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + folder.size())) {
    text.replace(at, 1, folder);
  }
  return text;
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

class SyncFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SyncFolder, ThatCannotBeMadeIsSaid) {
  const FolderCase c = GetParam();
  const qvtest::TempDir fresh;
  if (*c.file != '\0') std::ofstream(Filled(c.file, fresh.path())) << "not a folder\n";
  const std::string given = Filled(c.given, fresh.path());
  const std::string sync = given + "/org.quorvane.sync";

  // A loopback link opens, carries no call and ends the program with status
  // 1, saying nothing.
  qvtest::ProgramProcess program({"-linkmode", "Loopback"}, given);
  ASSERT_GT(program.pid(), 0);
  const int status = program.Reap(20s);
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  // Without a terminal the alert says what it is, unless a remote login asks
  // for the console's words.
  const std::string alert = std::getenv("SSH_CLIENT") != nullptr ? "" : "Quorvane Alert: ";
  const std::string expected =
      *c.told != '\0' ? alert + "Cannot make the sync folder " + sync + ": " + Filled(c.told, fresh.path()) + "\n" : "";
  EXPECT_EQ(program.Said(), expected);
  EXPECT_EQ(IsFolder(sync), *c.told == '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Given, SyncFolder,
    ::testing::Values(FolderCase{"ARegularFile", "%/file", "%/file", "%/file is not a folder."},
                      FolderCase{"AFolderBelowARegularFile", "%/file", "%/file/below", "%/file is not a folder."},
                      FolderCase{"ASyncFolderThatIsARegularFile", "%/org.quorvane.sync", "%",
                                 "%/org.quorvane.sync is not a folder."},
                      FolderCase{"AMissingPath", "", "%/missing/below", ""}),
    [](const ::testing::TestParamInfo<FolderCase>& row) { return std::string(row.param.label); });

}  // namespace
