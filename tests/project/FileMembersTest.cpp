#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ApiFixture.h"
#include "LogCapture.h"
#include "Rerun.h"

extern char** environ;

namespace {

using testbrowser::ScopedEnv;

class FileMembers : public testbrowser::ApiFixture {
protected:
    void write(const std::string& name, const std::string& content) {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A chooser that keeps what the dialog told it and answers with the given lines.
    void chooser(const std::vector<std::string>& answer) {
        std::string script = "#!/bin/sh\ncat > '" + path("dialog-input") + "'\n";
        for (const auto& line : answer) script += "printf '%s\\n' '" + line + "'\n";
        write("chooser.sh", script);
        chmod(path("chooser.sh").c_str(), 0700);
        env.reset();  // restore before the next one saves
        env = std::make_unique<ScopedEnv>("TESMAR_DIALOG", path("chooser.sh"));
    }

    std::unique_ptr<ScopedEnv> env;
};

const int kMultiple = 0x00000200;  // OFN_ALLOWMULTISELECT
const int kExplorer = 0x00080000;  // OFN_EXPLORER

TEST_F(FileMembers, ReadFileGivesBase64) {
    write("three", "abc");
    write("empty", "");
    write("binary", std::string("\x00\xFF\x10", 3));
    struct Case {
        std::string file, base64;
    } cases[] = {{"three", "YWJj"}, {"empty", ""}, {"binary", "AP8Q"}};
    for (const auto& c : cases) {
        auto answer = call("ReadFile", {{"fileName", path(c.file)}});
        EXPECT_EQ(answer.name, "success");
        EXPECT_EQ(answer.text(), c.base64) << c.file;
    }
}

TEST_F(FileMembers, ReadFileFailures) {
    const std::string notFound =
        "boost::system::system_error = [0x00000002] \"The system "
        "cannot find the file specified.\"\n";
    for (const std::string& file : {path("missing"), dir.string()}) {
        auto answer = call("ReadFile", {{"fileName", file}});
        EXPECT_EQ(answer.name, "error");
        EXPECT_EQ(answer.text(), "TesmarBrowserPluginAPI::ReadFile: " + notFound);
    }
    auto missing = call("ReadFile", {});
    EXPECT_EQ(missing.text(),
              "TesmarBrowserPluginAPI::ReadFile: std::wstring = \"Cant find parameter "
              "\"fileName\".\"\n");
}

// A page holds the base64 text of at most 402652398 bytes: a larger file is refused before
// any of it is read (a sparse file of a terabyte would not fit in memory at all).
TEST_F(FileMembers, ReadFileOfMoreThanAPageCanHoldFails) {
    for (off_t size : {off_t{402652399}, off_t{1} << 40}) {
        const std::string file = path("large");
        write("large", "");
        ASSERT_EQ(truncate(file.c_str(), size), 0);
        auto answer = call("ReadFile", {{"fileName", file}});
        EXPECT_EQ(answer.name, "error");
        EXPECT_EQ(answer.text(),
                  "TesmarBrowserPluginAPI::ReadFile: std::exception = \"The data is too large: the "
                  "file has " +
                      std::to_string(size) +
                      " bytes, and at most 402652398 bytes can be read.\"\n");
    }
}

// Only a regular file has an end: a FIFO without a writer would block the worker for ever
// and /dev/zero would grow its memory until the process is killed.
TEST_F(FileMembers, ReadFileOfWhatIsNotARegularFileFails) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const std::string& file :
         {path("fifo"), std::string("/dev/zero"), std::string("/dev/null")}) {
        auto answer = call("ReadFile", {{"fileName", file}});
        EXPECT_EQ(answer.text(),
                  "TesmarBrowserPluginAPI::ReadFile: boost::system::system_error = [0x00000002] "
                  "\"The system cannot find the file specified.\"\n")
            << file;
    }
}

TEST_F(FileMembers, WriteFileReplacesTheContent) {
    write("old", "previous content");
    chmod(path("old").c_str(), 0640);
    auto answer = call("WriteFile", {{"fileName", path("old")}, {"data64", "AP8Q"}});
    EXPECT_EQ(answer.name, "success");
    EXPECT_TRUE(answer.args.empty());
    EXPECT_EQ(read(path("old")), std::string("\x00\xFF\x10", 3));
    struct stat st;
    stat(path("old").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A link is written through, and stays a link.
    ASSERT_EQ(symlink(path("old").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(call("WriteFile", {{"fileName", path("link")}, {"data64", "YWJj"}}).name, "success");
    EXPECT_EQ(read(path("old")), "abc");
    lstat(path("link").c_str(), &st);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    EXPECT_EQ(call("WriteFile", {{"fileName", path("new")}, {"data64", "eA=="}}).name, "success");
    EXPECT_EQ(read(path("new")), "x");
}

TEST_F(FileMembers, WriteFileFailuresTouchNothing) {
    write("keep", "keep me");
    auto bad = call("WriteFile", {{"fileName", path("keep")}, {"data64", "not base64!"}});
    EXPECT_EQ(bad.name, "error");
    EXPECT_EQ(read(path("keep")), "keep me");
    EXPECT_EQ(call("WriteFile", {{"fileName", path("never")}, {"data64", "%%%"}}).name, "error");
    EXPECT_FALSE(boost::filesystem::exists(path("never")));

    for (const std::string& target : {dir.string(), path("no/such/dir/file")}) {
        auto failed = call("WriteFile", {{"fileName", target}, {"data64", "YWJj"}});
        EXPECT_EQ(failed.name, "error");
        EXPECT_NE(failed.text().find("[0x00000002]"), std::string::npos) << failed.text();
    }
    // Nothing is left beside the files.
    size_t entries = 0;
    for (auto& e : boost::filesystem::directory_iterator(dir))
        entries += e.path().filename() != "keep";
    EXPECT_EQ(entries, 0u);
    auto missing = call("WriteFile", {{"fileName", path("x")}});
    EXPECT_NE(missing.text().find("Cant find parameter \"data64\"."), std::string::npos);
}

// The file's own rights decide, not its directory's; a file keeps its names, its mode and
// its links.
TEST_F(FileMembers, WriteFileFollowsTheFilesOwnRights) {
    if (qztest::RerunAsOrdinaryUser()) return;
    const std::string refused =
        "TesmarBrowserPluginAPI::WriteFile: boost::system::system_error = [0x00000002] \"The "
        "system cannot find the file specified.\"\n";
    write("readonly", "old");
    chmod(path("readonly").c_str(), 0444);
    boost::filesystem::create_directory(dir / "locked");
    write("locked/file", "old");
    chmod(path("locked/file").c_str(), 0666);
    chmod(path("locked").c_str(), 0555);
    write("one", "old");
    ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
    ASSERT_EQ(symlink("created", path("dangling").c_str()), 0);

    struct Case {
        std::string file;
        bool written;
        std::vector<std::string> names;  // what shows the new content, or still the old one
    } cases[] = {
        {"readonly", false, {"readonly"}}, {"locked/file", true, {"locked/file"}},
        {"one", true, {"one", "two"}},     {"dangling", true, {"created"}},
        {"locked/new", false, {}},
    };
    for (const auto& c : cases) {
        struct stat before = {}, after = {};
        const bool existed = stat(path(c.file).c_str(), &before) == 0;
        auto answer = call("WriteFile", {{"fileName", path(c.file)}, {"data64", "bmV3"}});
        EXPECT_EQ(answer.name, c.written ? "success" : "error") << c.file;
        if (!c.written) {
            EXPECT_EQ(answer.text(), refused) << c.file;
        }
        for (const auto& name : c.names)
            EXPECT_EQ(read(path(name)), c.written ? "new" : "old") << c.file << ": " << name;
        if (existed) {
            ASSERT_EQ(stat(path(c.file).c_str(), &after), 0) << c.file;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.file << " was replaced";
            EXPECT_EQ(after.st_mode, before.st_mode) << c.file;
            EXPECT_EQ(after.st_nlink, before.st_nlink) << c.file;
        }
    }
    struct stat st = {};
    EXPECT_EQ(lstat(path("dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(boost::filesystem::exists(path("locked/new")));
    chmod(path("locked").c_str(), 0700);
    std::vector<std::string> left;
    for (const auto& e : boost::filesystem::recursive_directory_iterator(dir))
        left.push_back(e.path().lexically_relative(dir).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"created", "dangling", "locked", "locked/file", "one",
                                              "readonly", "two"}));
}

// Root's replacement would be root's file: a file written by root keeps its owner and group.
TEST_F(FileMembers, WriteFileKeepsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    struct Case {
        uid_t owner;
        gid_t group;
    } cases[] = {{65534, 65534}, {0, 65534}};
    for (const auto& c : cases) {
        const std::string name = path("owned-" + std::to_string(c.owner));
        write("owned-" + std::to_string(c.owner), "old");
        ASSERT_EQ(chown(name.c_str(), c.owner, c.group), 0);
        chmod(name.c_str(), 0640);
        EXPECT_EQ(call("WriteFile", {{"fileName", name}, {"data64", "bmV3"}}).name, "success");
        EXPECT_EQ(read(name), "new");
        struct stat st = {};
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// A host killed in the middle of a write leaves no part of the new content beside the file,
// whether it replaces a file or makes a new one.
TEST_F(FileMembers, WriteFileKilledMidwayLeavesNothingBehind) {
    write("old", "old content");
    for (const std::string name : {"old", "new"}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string target = path(name), size = std::to_string(64 << 20),
                    limit = std::to_string(16 << 20);
        char* argv[] = {const_cast<char*>(WRITE_CHILD), target.data(), size.data(), limit.data(),
                        nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, WRITE_CHILD, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char stopped = 0;
        EXPECT_EQ(::read(out[0], &stopped, 1), 1) << "the write never reached the size limit";
        close(out[0]);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    EXPECT_EQ(read(path("old")), "old content");
    std::vector<std::string> left;
    for (const auto& e : boost::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"old"});
}

TEST_F(FileMembers, GetFileSize) {
    write("five", "12345");
    auto answer = call("GetFileSize", {{"FILENAME", path("five")}});
    EXPECT_EQ(answer.name, "success");
    EXPECT_EQ(answer.text(), "5");

    // A sparse file of 5 GiB costs no disk.
    int fd = open(path("big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, 5LL * 1024 * 1024 * 1024), 0);
    close(fd);
    EXPECT_EQ(call("GetFileSize", {{"fileName", path("big")}}).text(), "5368709120");

    for (const std::string& file : {path("missing"), dir.string()}) {
        auto failed = call("GetFileSize", {{"fileName", file}});
        EXPECT_EQ(failed.name, "error");
        EXPECT_NE(failed.text().find("boost::system::system_error = [0x00000002]"),
                  std::string::npos)
            << failed.text();
    }
}

// The page is told Windows' code for a refused status query, not the C library's (whose 13
// would read as ERROR_INVALID_DATA).
TEST_F(FileMembers, GetFileSizeOutOfReachIsAccessDenied) {
    if (qztest::RerunAsOrdinaryUser()) return;
    boost::filesystem::create_directory(dir / "locked");
    write("locked/file", "12345");
    chmod(path("locked").c_str(), 0);
    auto answer = call("GetFileSize", {{"fileName", path("locked/file")}});
    chmod(path("locked").c_str(), 0700);
    EXPECT_EQ(answer.text(),
              "TesmarBrowserPluginAPI::GetFileSize: boost::system::system_error = [0x00000005] "
              "\"Access is denied.\"\n");
}

TEST_F(FileMembers, OpenFileDialogOneFile) {
    chooser({path("a.txt")});
    auto answer = call(
        "OpenFileDialog",
        {{"title", "Choose"}, {"filter", "Text|*.txt|All|*.*"}, {"initFileName", "start.txt"}});
    EXPECT_EQ(answer.name, "success");
    ASSERT_EQ(answer.args.size(), 1u);
    EXPECT_EQ(answer.text(), path("a.txt"));
    EXPECT_EQ(read(path("dialog-input")),
              "title=Choose\nfilter=Text|*.txt|All|*.*\ninitial=start.txt\nmultiple=0\n");
}

// The page's "|" separators reach the dialog as description and pattern pairs: what the
// dialog program itself is given, not the text the scripted chooser's input joins again.
TEST_F(FileMembers, OpenFileDialogFilterReachesTheDialogAsPairs) {
    write("zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path("zenity-arguments") +
                        "'\nprintf '%s\\n' '" + path("a.txt") + "'\n");
    chmod(path("zenity").c_str(), 0700);
    const char* search = getenv("PATH");
    ScopedEnv onPath("PATH", dir.string() + ":" + (search ? search : "/usr/bin:/bin"));
    ScopedEnv noChooser("TESMAR_DIALOG", "");
    ScopedEnv display("DISPLAY", ":0");
    struct Case {
        std::string filter;
        std::vector<std::string> pairs;
    } cases[] = {
        {"Text|*.txt|All|*.*", {"--file-filter=Text | *.txt", "--file-filter=All | *.*"}},
        {"Pictures|*.png;*.jpg", {"--file-filter=Pictures | *.png *.jpg"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto answer = call("OpenFileDialog", {{"filter", c.filter}});
        EXPECT_EQ(answer.text(), path("a.txt")) << c.filter;
        std::vector<std::string> pairs;
        std::istringstream arguments(read(path("zenity-arguments")));
        for (std::string argument; std::getline(arguments, argument);)
            if (argument.rfind("--file-filter=", 0) == 0) pairs.push_back(argument);
        EXPECT_EQ(pairs, c.pairs) << c.filter;
    }
}

TEST_F(FileMembers, OpenFileDialogSeveralFiles) {
    struct Case {
        int flags;
        std::vector<std::string> chosen, expected;
    } cases[] = {
        {kMultiple | kExplorer, {path("a.txt"), path("b.txt")}, {path("a.txt"), path("b.txt")}},
        {kMultiple, {path("a.txt"), path("b.txt")}, {path("a.txt"), path("b.txt")}},
        {kMultiple | kExplorer, {"/a.txt", "/b.txt"}, {"/a.txt", "/b.txt"}},
        {kMultiple | kExplorer, {path("only.txt")}, {path("only.txt")}},
    };
    for (const auto& c : cases) {
        chooser(c.chosen);
        auto answer = call("OpenFileDialog", {{"flags", c.flags}});
        EXPECT_EQ(answer.name, "success");
        std::vector<std::string> got;
        for (size_t i = 0; i < answer.args.size(); ++i) got.push_back(answer.text(i));
        EXPECT_EQ(got, c.expected) << "flags " << c.flags;
    }
}

TEST_F(FileMembers, OpenFileDialogCancelled) {
    chooser({});
    auto answer = call("OpenFileDialog", {});
    EXPECT_EQ(answer.name, "success");
    EXPECT_TRUE(answer.args.empty());
}

// A dialog that was never shown is not the user's no: the page is told of the failure
// (CDERR_INITIALIZATION), whether there is no chooser and no display or the chooser cannot
// start.
TEST_F(FileMembers, OpenFileDialogThatCannotBeShownFails) {
    ScopedEnv noDisplay("DISPLAY", "");
    ScopedEnv noWayland("WAYLAND_DISPLAY", "");
    for (const std::string& program : {std::string(), path("no-such-chooser")}) {
        ScopedEnv dialog("TESMAR_DIALOG", program);
        qztest::LogCapture debugger;
        auto answer = call("OpenFileDialog", {});
        EXPECT_EQ(answer.name, "error") << program;
        EXPECT_EQ(answer.text(),
                  "TesmarBrowserPluginAPI::OpenFileDialog: boost::system::system_error = "
                  "[0x00000002] \"The system cannot find the file specified.\"\n")
            << program;
        if (program.empty()) {
            auto lines = debugger.Lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "GetOpenFileNameW: no chooser program and no display; not shown\n"),
                      lines.end());
        }
    }
}

// The older multi-selection form separates the names by blanks, so a chosen name with a
// blank is refused rather than split into paths nobody chose; the other forms keep it.
TEST_F(FileMembers, OpenFileDialogBlankInANameOfTheOlderForm) {
    struct Case {
        int flags;
        std::vector<std::string> chosen;
        std::string outcome;  // "" for success with the chosen paths
    } cases[] = {
        {kMultiple, {path("a b.txt"), path("c.txt")}, "[0x00003002]"},
        {kMultiple, {path("c.txt"), path("a b.txt")}, "[0x00003002]"},
        {kMultiple | kExplorer, {path("a b.txt"), path("c.txt")}, ""},
        {kMultiple, {path("a b.txt")}, ""},
        {0, {path("a b.txt")}, ""},
    };
    for (const auto& c : cases) {
        chooser(c.chosen);
        auto answer = call("OpenFileDialog", {{"flags", c.flags}});
        std::vector<std::string> got;
        for (size_t i = 0; i < answer.args.size(); ++i) got.push_back(answer.text(i));
        if (c.outcome.empty()) {
            EXPECT_EQ(answer.name, "success") << c.flags << " " << c.chosen.size();
            EXPECT_EQ(got, c.chosen) << c.flags;
        } else {
            EXPECT_EQ(answer.name, "error") << c.flags << " " << c.chosen[0];
            EXPECT_NE(answer.text().find(c.outcome), std::string::npos) << answer.text();
        }
    }
}

TEST_F(FileMembers, OpenFileDialogFilterLimits) {
    chooser({path("a.txt")});
    auto accepted = call("OpenFileDialog", {{"filter", std::string(1022, 'f')}});
    EXPECT_EQ(accepted.name, "success");
    unlink(path("dialog-input").c_str());
    auto refused = call("OpenFileDialog", {{"filter", std::string(1023, 'f')}});
    EXPECT_EQ(refused.name, "error");
    EXPECT_NE(refused.text().find("boost::system::system_error = [0x00000057]"), std::string::npos)
        << refused.text();
    EXPECT_FALSE(boost::filesystem::exists(path("dialog-input")));  // never shown
    auto longName = call("OpenFileDialog", {{"initFileName", std::string(2047, 'n')}});
    EXPECT_NE(longName.text().find("[0x00000057]"), std::string::npos);
}

TEST_F(FileMembers, OpenFileDialogChoiceTooLongForTheBuffer) {
    chooser({path(std::string(2100, 'x'))});
    auto answer = call("OpenFileDialog", {});
    EXPECT_EQ(answer.name, "error");
    EXPECT_NE(answer.text().find("boost::system::system_error = [0x00003003]"), std::string::npos)
        << answer.text();
}

}  // namespace
