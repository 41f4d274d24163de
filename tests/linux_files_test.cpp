// The run's own files on Linux, on a tree of the test's own: which inputs
// are read and which outputs are made ready, by owner, mode, kind and the
// links on the way, and what a store or an abandon leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/folder_api.h"

namespace {

namespace fs = std::filesystem;
using os::FolderTrust;

constexpr uid_t Nobody = 65534;

// A folder of the test's own, removed at the end.
struct Tree {
    std::string root;
    Tree() {
        char name[] = "/tmp/pelmo-files-XXXXXX";
        root = mkdtemp(name);
        chmod(root.c_str(), 0755);
    }
    ~Tree() { fs::remove_all(root); }
    std::string At(const std::string& name) const { return root + "/" + name; }
    std::string File(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        std::string path = At(name);
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string Folder(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
        std::string path = At(name);
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        return path;
    }
    std::vector<std::string> Names(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

bool Root() { return geteuid() == 0; }

TEST(TrustedFiles, AFileIsReadOnlyWhereNoOneElseMayHaveWrittenIt) {
    if (!Root())
        GTEST_SKIP() << "the owners of this test's files can be set by root alone";
    Tree tree;
    std::string plain = tree.File("plain", "--idle 300\n");
    std::string shared = tree.File("shared", "--json /etc/passwd\n", 0666);
    std::string group = tree.File("group", "x\n", 0664);
    std::string users = tree.File("users", "x\n");
    ASSERT_EQ(chown(users.c_str(), Nobody, Nobody), 0);
    ASSERT_EQ(symlink(plain.c_str(), tree.At("link").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.At("fifo").c_str(), 0600), 0);
    std::string large = tree.File("large", std::string(100, 'x'));
    struct {
        std::string path;
        FolderTrust trust;
        const char* who;
    } rows[] = {
        {plain, FolderTrust::Trusted, ""},
        {shared, FolderTrust::OthersMayChange, "its group or others (mode 0666)"},
        {group, FolderTrust::OthersMayChange, "its group or others (mode 0664)"},
        {users, FolderTrust::ForeignOwner, "uid 65534"},
        {tree.At("link"), FolderTrust::Link, ""},
        {tree.At("fifo"), FolderTrust::NoFile, ""},
        {"/dev/null", FolderTrust::NoFile, ""},
        {tree.root, FolderTrust::NoFile, ""},
        {tree.At("missing"), FolderTrust::Missing, ""},
        {large, FolderTrust::TooLarge, ""},
    };
    for (auto& row : rows) {
        char buffer[64];
        DWORD length = 0;
        auto start = std::chrono::steady_clock::now();
        os::FolderVerdict verdict = os::LoadTrustedFile(row.path.c_str(), buffer, sizeof buffer, &length);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << row.path;
        EXPECT_EQ(verdict.trust, row.trust) << row.path;
        EXPECT_STREQ(verdict.who, row.who) << row.path;
        if (row.trust == FolderTrust::Trusted) {
            EXPECT_EQ(std::string(buffer, length), "--idle 300\n");
        }
    }
}

TEST(TrustedFiles, AnOutputIsMadeReadyOnlyWhereNothingElseIsReplacedOrWrittenThrough) {
    if (!Root())
        GTEST_SKIP() << "the owners of this test's folders can be set by root alone";
    Tree tree;
    std::string roots = tree.Folder("roots");
    std::string users = tree.Folder("users", 0755, Nobody);
    std::string open = tree.Folder("open", 0777);
    std::string sticky = tree.Folder("sticky", 01777);
    tree.File("sticky/theirs", "x");
    ASSERT_EQ(chown(tree.At("sticky/theirs").c_str(), Nobody, Nobody), 0);
    // A user's link to root's folder, in the user's own folder; root's own
    // link in root's folder.
    ASSERT_EQ(symlink(roots.c_str(), (users + "/reports").c_str()), 0);
    ASSERT_EQ(symlink(roots.c_str(), tree.At("roots-link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (roots + "/passwd-link").c_str()), 0);
    mkdir((roots + "/folder").c_str(), 0755);
    struct {
        std::string path;
        FolderTrust trust;
        bool inFolder;
    } rows[] = {
        {roots + "/run.json", FolderTrust::Trusted, false},
        {tree.At("roots-link/run.json"), FolderTrust::Trusted, false},
        {tree.root + "/./roots/../roots/run.json", FolderTrust::Trusted, false},
        {users + "/reports/run.json", FolderTrust::Link, true},
        {users + "/run.json", FolderTrust::ForeignOwner, true},
        {open + "/run.json", FolderTrust::OthersMayChange, true},
        {sticky + "/mine.json", FolderTrust::Trusted, false},
        {sticky + "/theirs", FolderTrust::ForeignOwner, false},
        {roots + "/passwd-link", FolderTrust::Link, false},
        {roots + "/folder", FolderTrust::NoFile, false},
        {roots + "/", FolderTrust::NoFile, false},
        {"/dev/null", FolderTrust::NoFile, false},
        {"/dev/stdout", FolderTrust::Link, false},
        {tree.At("missing/run.json"), FolderTrust::Missing, true},
    };
    for (auto& row : rows) {
        os::OutputFile output;
        os::FolderVerdict verdict = os::OpenOutputFile(row.path.c_str(), false, &output);
        EXPECT_EQ(verdict.trust, row.trust) << row.path;
        EXPECT_EQ(verdict.inFolder, row.inFolder) << row.path;
        EXPECT_EQ(output.file >= 0, row.trust == FolderTrust::Trusted) << row.path;
        os::AbandonOutputFile(&output);
    }
    // Nothing was made anywhere but where it was let; what was made ready
    // and abandoned is gone again; /dev/null is still the device.
    EXPECT_EQ(tree.Names(roots), (std::vector<std::string>{"folder", "passwd-link"}));
    EXPECT_EQ(tree.Names(sticky), (std::vector<std::string>{"theirs"}));
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
}

TEST(TrustedFiles, AStoreReplacesTheFileWholeWithTheModeAsked) {
    Tree tree;
    std::string path = tree.File("run.json", "old");
    mode_t was = umask(022);
    for (bool ownerOnly : {false, true}) {
        os::OutputFile output;
        ASSERT_EQ(os::OpenOutputFile(path.c_str(), ownerOnly, &output).trust, FolderTrust::Trusted);
        // Ready, the old file is still there whole.
        EXPECT_EQ(tree.Names(tree.root).size(), 2u);
        std::string text = ownerOnly ? "receipt" : "document";
        ASSERT_TRUE(os::StoreOutputFile(&output, text.data(), static_cast<DWORD>(text.size())));
        EXPECT_EQ(tree.Names(tree.root), (std::vector<std::string>{"run.json"}));
        std::ifstream read(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), text);
        struct stat entry;
        ASSERT_EQ(stat(path.c_str(), &entry), 0);
        EXPECT_EQ(entry.st_mode & 0777, ownerOnly ? 0600u : 0644u);
    }
    umask(was);
}

TEST(TrustedFiles, AFolderIsCheckedItselfWhateverEndsItsName) {
    Tree tree;
    ASSERT_EQ(symlink("/", tree.At("link").c_str()), 0);
    for (const char* end : {"", "/", "/.", "//", "/./"})
        EXPECT_EQ(os::TrustOfFolder((tree.At("link") + end).c_str()).trust, FolderTrust::Link) << end;
    EXPECT_EQ(os::TrustOfFolder((tree.root + "/.").c_str()).trust, FolderTrust::Trusted);
}

}  // namespace
