// The loader refuses code that another account could have changed: a library
// file, a folder on its way up to the installation folder, or whatever a link
// leads to, that is writable by group or others or owned by someone other
// than this user or root. Real files, real modules, the real loader.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "linux_text.h"
#include "win32compat.h"

namespace {

namespace fs = std::filesystem;

// Source of the copies the rows load, and in one row itself the link's target. That row expects a
// load, so the fixture file and the folders above it must pass the loader's check as well.
const std::string PLAIN = std::string(SMARTCAM_FIXTURES_DIR) + "/plain/Plain.so";

// The uid serves both the chown and the expected "belongs to uid" text, so the two agree even when
// the account is missing and 65534 is used.
uid_t OtherUser() {
    const struct passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// <root>/home is the installation (SMARTCAM_HOME) with plugins/Plain.so in
// it, every part owned by this user and writable by nobody else; <root> is a
// private temporary folder.
class LibraryOwner : public ::testing::Test {
public:
    void SetUp() override {
        if (const char* home = std::getenv("SMARTCAM_HOME")) savedHome_ = home;
        // mkdtemp replaces the six X's in place, so it needs the string's writable buffer. root_
        // takes the name only after success, so TearDown never gets an unfilled pattern.
        std::string pattern = (fs::temp_directory_path() / "smartcam-libcheck.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(::mkdir(Home().c_str(), 0755), 0);
        // The umask can take bits from mkdir's mode (0755 under umask 077 becomes 0700); chmod
        // ignores it and gives exactly 0755.
        ASSERT_EQ(::chmod(Home().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Plugins().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(Plugins().c_str(), 0755), 0);
        CopyPlain(Library());
        ::setenv("SMARTCAM_HOME", Home().c_str(), 1);
    }
    // Runs between rows as well as at the end, so it must tolerate paths that are already gone:
    // the error_code overloads report instead of throwing. remove_all deletes a symlink itself,
    // not what it points to, so a row linked to PLAIN leaves the fixture intact.
    void TearDown() override {
        if (savedHome_.empty())
            ::unsetenv("SMARTCAM_HOME");
        else
            ::setenv("SMARTCAM_HOME", savedHome_.c_str(), 1);
        std::error_code ec;
        if (!outsideTmp_.empty()) fs::remove_all(outsideTmp_, ec);
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // These paths are built from root_ on each call, so they follow the new folder that every
    // SetUp makes.
    std::string Home() const { return root_ + "/home"; }
    std::string Plugins() const { return Home() + "/plugins"; }
    std::string Library() const { return Plugins() + "/Plain.so"; }

    static void CopyPlain(const std::string& to) {
        fs::copy_file(PLAIN, to, fs::copy_options::overwrite_existing);
        // Sets a known mode whatever the source file has, so a row's own chmod is the only
        // departure from 0755.
        ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
    }
    // A folder of its own beside the installation, holding a copy of Plain.
    std::string Folder(const std::string& name, mode_t mode) {
        const std::string dir = root_ + "/" + name;
        // EXPECT rather than ASSERT, because a fatal assertion returns no value and this function
        // must return the path.
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
        CopyPlain(dir + "/Plain.so");
        // The wanted mode comes last and through chmod: with umask 022, mkdir alone would turn
        // 0777 into 0755 and the folder would be sound.
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        return dir;
    }
    void LinkLibraryTo(const std::string& target) {
        // create_symlink fails on an existing name, so the copy made by SetUp has to go first.
        fs::remove(Library());
        fs::create_symlink(target, Library());
    }

    std::string root_;
    std::string savedHome_;
    // A path outside root_, which removing root_ would miss. Rows set it before creating anything
    // there, so TearDown cleans up even after a row that stopped halfway.
    std::string outsideTmp_;
};

TEST_F(LibraryOwner, RefusesCodeAnotherAccountCouldChange) {
    struct Case {
        const char* what;
        bool needsRoot;
        // Changes one thing in a sound installation. It reaches the fixture through a base
        // reference, which is why the fixture's members are public: protected ones would be out of
        // reach from the test's derived class.
        std::function<void(LibraryOwner&)> setUp;
        std::string reason;  // a part of the refusal's text; empty: it loads
    };
    const Case cases[] = {
        {"sound installation", false, [](LibraryOwner&) {}, ""},
        {"link to a sound library outside the installation", false,
         [](LibraryOwner& t) { t.LinkLibraryTo(PLAIN); }, ""},
        {"plugins folder mode 0777", false,
         [](LibraryOwner& t) { ASSERT_EQ(::chmod(t.Plugins().c_str(), 0777), 0); },
         "/home/plugins is writable by others (mode 0777)"},
        {"plugins folder group-writable", false,
         [](LibraryOwner& t) { ASSERT_EQ(::chmod(t.Plugins().c_str(), 0775), 0); },
         "/home/plugins is writable by group (mode 0775)"},
        {"installation folder writable by others", false,
         [](LibraryOwner& t) { ASSERT_EQ(::chmod(t.Home().c_str(), 0757), 0); },
         "/home is writable by others (mode 0757)"},
        {"library file mode 0666", false,
         [](LibraryOwner& t) { ASSERT_EQ(::chmod(t.Library().c_str(), 0666), 0); },
         "/home/plugins/Plain.so is writable by others (mode 0666)"},
        {"library file group-writable", false,
         [](LibraryOwner& t) { ASSERT_EQ(::chmod(t.Library().c_str(), 0775), 0); },
         "/home/plugins/Plain.so is writable by group (mode 0775)"},
        {"link to a library in a world-writable folder", false,
         [](LibraryOwner& t) { t.LinkLibraryTo(t.Folder("shared", 0777) + "/Plain.so"); },
         "/shared is writable by others (mode 0777)"},
        {"link to a group-writable library outside", false,
         [](LibraryOwner& t) {
             const std::string target = t.Folder("outside", 0755) + "/Plain.so";
             // The folder stays 0755, so only the file's own mode can cause the refusal.
             ASSERT_EQ(::chmod(target.c_str(), 0775), 0);
             t.LinkLibraryTo(target);
         },
         "/outside/Plain.so is writable by group (mode 0775)"},
        {"link to a library in the sticky temporary folder", false,
         [](LibraryOwner& t) {
             // The file lies directly in the temporary folder, and being the user's own with mode
             // 0755 doesn't save it. The expected text fits only a temporary folder that others
             // can write to.
             t.outsideTmp_ = (fs::temp_directory_path() / ("smartcam-libcheck-" + std::to_string(::getpid()) + ".so")).string();
             CopyPlain(t.outsideTmp_);
             t.LinkLibraryTo(t.outsideTmp_);
         },
         fs::temp_directory_path().string() + " is writable by others"},
        // The sticky temporary folder above a folder of the user's own: others
        // may add names to it, not take the user's folder away.
        {"link to a library in a folder of the user's in the sticky temporary folder", false,
         [](LibraryOwner& t) {
             t.outsideTmp_ = (fs::temp_directory_path() / ("smartcam-libcheck-" + std::to_string(::getpid()))).string();
             // A leftover under the same process id would make mkdir fail.
             fs::remove_all(t.outsideTmp_);
             ASSERT_EQ(::mkdir(t.outsideTmp_.c_str(), 0755), 0);
             CopyPlain(t.outsideTmp_ + "/Plain.so");
             t.LinkLibraryTo(t.outsideTmp_ + "/Plain.so");
         },
         ""},
        {"plugins folder a link to a world-writable folder", false,
         [](LibraryOwner& t) {
             const std::string shared = t.Folder("shared", 0777);
             // The real folder and its library go first, so the link can take the name; Plain.so
             // is then the copy inside the shared folder.
             fs::remove_all(t.Plugins());
             fs::create_directory_symlink(shared, t.Plugins());
         },
         "is writable by others (mode 0777)"},
        {"library file owned by another user", true,
         [](LibraryOwner& t) { ASSERT_EQ(::chown(t.Library().c_str(), OtherUser(), static_cast<gid_t>(-1)), 0); },
         "/home/plugins/Plain.so belongs to uid " + std::to_string(OtherUser())},
        {"plugins folder owned by another user", true,
         [](LibraryOwner& t) { ASSERT_EQ(::chown(t.Plugins().c_str(), OtherUser(), static_cast<gid_t>(-1)), 0); },
         "/home/plugins belongs to uid " + std::to_string(OtherUser())},
        {"link into another user's folder", true,
         [](LibraryOwner& t) {
             const std::string other = t.Folder("other", 0755);
             // A gid of -1 leaves the group alone, so the owner is all that changes.
             ASSERT_EQ(::chown(other.c_str(), OtherUser(), static_cast<gid_t>(-1)), 0);
             t.LinkLibraryTo(other + "/Plain.so");
         },
         "/other belongs to uid " + std::to_string(OtherUser())},
    };
    const bool root = ::geteuid() == 0;
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        // The order matters: TearDown puts the caller's SMARTCAM_HOME back before SetUp saves it
        // again. Otherwise SetUp would save the previous row's folder as the value to restore.
        TearDown();
        SetUp();
        c.setUp(*this);
        // Only Plain.so exists on disk, so the rows that load also rely on the loader turning the
        // .dll name into it.
        const std::wstring name = compat::ToWide(Plugins() + "/Plain.dll");
        // Clears the code left by an earlier refused row, which could otherwise satisfy the
        // ERROR_ACCESS_DENIED check below.
        SetLastError(0);
        HMODULE m = LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        const std::string why = GetLoadRefusalText();
        if (c.reason.empty()) {
            ASSERT_NE(m, nullptr) << why;
            // Some loading rows follow refused ones, so this also checks that an old refusal text
            // doesn't linger.
            EXPECT_EQ(why, "");
            auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "PlainAnswer"));
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer(), 42);
            EXPECT_TRUE(FreeLibrary(m));
        } else {
            EXPECT_EQ(m, nullptr);
            if (m != nullptr) FreeLibrary(m);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            // A substring match, because the full path begins with the random folder name: "/home
            // is writable by others (mode 0757)" is found after that prefix.
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
        ++ran;
    }
    // Twelve rows run without root and fifteen with it, so a loop that passed over rows unnoticed
    // would fall below this floor.
    EXPECT_GE(ran, 11);
    // Comes after the loop so the other rows have already been checked; a failure among them still
    // makes the test fail rather than count as skipped.
    if (!root) GTEST_SKIP() << "the rows owned by another user need root to chown to nobody; they did not run";
}

}  // namespace
