/*
 * Exercises the file writers on a real folder on disk: single writes, grouped writes, temporaries
 * and appends. Each test builds its own Folder, writes inside its run subfolder and keeps files
 * that must stay untouched outside it. The obstacle (a symbolic link, a directory or a FIFO) is
 * put in place before the writer is called; file contents and the listing of the run folder are
 * compared afterwards, so a leftover temporary shows up as an extra name.
 */
#include "core/temporary_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/csv.hpp"
#include "core/errors.hpp"
#include "support/error_expectations.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  // The test name and process number keep tests that run at the same time apart. What an earlier
  // process with the same number left behind is removed first, because the tests compare complete
  // listings.
  Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("core_files_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_ / "run");
  }
  // The error_code overload reports a failed removal in ec instead of throwing, since an exception
  // leaving a destructor would end the test program.
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string run(const std::string& name) const { return (path_ / "run" / name).string(); }
  std::string outside(const std::string& name) const { return (path_ / name).string(); }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with literal lists. Names starting with a dot are listed too, which is how a hidden temporary
  // is noticed.
  std::vector<std::string> run_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_ / "run")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(TemporaryFiles, PlantedLinksAreNeverFollowed) {
  // Links planted where a table goes and where its temporary used to go (a name made of the
  // process number): each link is replaced or left, and its target never written.
  Folder folder;
  const std::string target = folder.outside("precious.txt");
  write_text(target, "kept\n");
  fs::create_symlink(target, folder.run(".forecast.csv.tmp." + std::to_string(::getpid())));
  fs::create_symlink(target, folder.run("posterior.csv"));
  write_file_atomically(folder.run("forecast.csv"), "date,value\n");
  write_files_together({{folder.run("posterior.csv"), "R0\n1.5\n"}});
  EXPECT_EQ(text_of(target), "kept\n");
  EXPECT_EQ(text_of(folder.run("forecast.csv")), "date,value\n");
  EXPECT_FALSE(fs::is_symlink(folder.run("posterior.csv")));
  EXPECT_EQ(text_of(folder.run("posterior.csv")), "R0\n1.5\n");
  // The planted dot-named link is still there and no other temporary is: three names, the dot
  // sorting before the letters.
  EXPECT_EQ(folder.run_files(), (std::vector<std::string>{".forecast.csv.tmp." + std::to_string(::getpid()),
                                                          "forecast.csv", "posterior.csv"}));
}

TEST(TemporaryFiles, TablesAreReplacedTogetherOrNotAtAll) {
  Folder folder;
  write_text(folder.run("forecast.csv"), "old forecast\n");
  // A directory cannot be replaced by a file, so the second table of the group fails and the first
  // must keep its old text.
  fs::create_directory(folder.run("posterior.csv"));
  EXPECT_THROW_MSG(write_files_together({{folder.run("forecast.csv"), "new forecast\n"},
                                         {folder.run("posterior.csv"), "new posterior\n"}}),
                   RuntimeError, "Cannot write " + folder.run("posterior.csv") + ": Is a directory");
  EXPECT_EQ(text_of(folder.run("forecast.csv")), "old forecast\n");
  EXPECT_EQ(folder.run_files(), (std::vector<std::string>{"forecast.csv", "posterior.csv"}));
}

TEST(TemporaryFiles, AnUnwrittenTemporaryIsRemovedByItsOwnerOrOnASignal) {
  Folder folder;
  {
    // The file exists from construction on, before anything is written to it.
    TemporaryFile unused(folder.run("forecast.csv"));
    EXPECT_EQ(folder.run_files().size(), 1u);
  }
  EXPECT_TRUE(folder.run_files().empty());
  // This object is still alive when its file is removed, so its destructor later runs with the
  // file already gone.
  TemporaryFile pending(folder.run("forecast.csv"));
  remove_registered_temporaries();  // what the fatal-signal handler does
  EXPECT_TRUE(folder.run_files().empty());
}

TEST(AppendToFile, AppendsCreatesAndRefusesWhatIsNoPlainFile) {
  Folder folder;
  const std::string messages = folder.run("error.msg");
  append_to_file(messages, "[ERROR]:one\n\n");
  append_to_file(messages, "[ERROR]:two\n\n");
  EXPECT_EQ(text_of(messages), "[ERROR]:one\n\n[ERROR]:two\n\n");

  const std::string target = folder.outside("precious.txt");
  write_text(target, "kept\n");
  const std::string link = folder.run("linked.msg");
  fs::create_symlink(target, link);
  EXPECT_THROW_MSG(append_to_file(link, "[ERROR]:x\n\n"), RuntimeError,
                   "Cannot write " + link + ": it is a symbolic link, which is not followed");
  EXPECT_EQ(text_of(target), "kept\n");

  // Opening a FIFO for writing normally blocks until a reader appears, and none does here, so a
  // plain open would hang the test rather than fail it.
  const std::string fifo = folder.run("fifo.msg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW_MSG(append_to_file(fifo, "[ERROR]:x\n\n"), RuntimeError,
                   "Cannot write " + fifo + ": it is not a regular file");
}

}  // namespace
}  // namespace core
