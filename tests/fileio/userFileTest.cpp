/*
 * Runs the atomic write, the bounded read, the same-file check and the file lock against a real
 * file system. Each test builds the files, links and FIFOs it needs in a fresh folder, calls the
 * library, then checks both the error text and what is left on disk. The messages are compared
 * literally, in full or by their beginning, so rewording one in the library means changing it here
 * too. Some tests alter state of the whole process, namely the umask, the file-size limit and a
 * signal's handling, and put it back before their later checks.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fileio/FileLock.h"
#include "fileio/userFile.h"

namespace {

using fcfile::FileError;

// Owns a temporary folder for the length of one test; the helpers build paths in it, fill files
// and list what it holds.
class UserFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/fc_fileio_test_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string at(const std::string& name) const { return dir + "/" + name; }
    // A file that cannot be opened reads as an empty string, so a check against non-empty text
    // also proves that the file exists. On a FIFO the open waits for a writer, and the read lasts
    // until the writer closes.
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        // readdir gives no fixed order, hence the sort below. Names starting with a dot are left
        // out, which drops the folder's own two entries; a temporary file begins with the name of
        // its target, so it is still listed.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // An empty result means that f threw no FileError. Other exceptions pass through and fail the
    // test.
    static std::string messageOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const FileError& e) {
            return e.what();
        }
        return "";
    }

    std::string dir;
};

TEST_F(UserFile, ReplacesRegularFilesThroughLinksKeepingLinkAndMode) {
    put(at("target"), "old");
    // Set explicitly because the mode that put leaves depends on the umask; 0640 is also unlike
    // the mode a new file usually gets, so losing it shows.
    chmod(at("target").c_str(), 0640);
    symlink("target", at("link").c_str());
    symlink("link", at("link-to-link").c_str());
    symlink("made-later", at("dangling").c_str());
    mkdir(at("sub").c_str(), 0700);
    // The link's text is relative to sub, not to the folder above it or the working directory, so
    // this case fails if it is resolved from the wrong place.
    symlink("../target", at("sub/up").c_str());
    const struct {
        const char* written;  // the name given
        const char* reaches;  // the file that holds the bytes afterwards
    } cases[] = {
        {"target", "target"}, {"link", "target"},         {"link-to-link", "target"},
        {"sub/up", "target"}, {"dangling", "made-later"}, {"fresh", "fresh"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Four of the cases end in the same target, so each writes bytes of its own; otherwise a
        // write that did nothing could pass on the bytes of an earlier case.
        const std::string bytes = "bytes of case " + std::to_string(i);
        fcfile::writeFileAtomically(at(cases[i].written), bytes);
        EXPECT_EQ(contents(at(cases[i].reaches)), bytes) << "case " << i;
    }
    struct stat info {};
    for (const char* link : {"link", "link-to-link", "dangling", "sub/up"}) {
        // lstat looks at the link itself, where stat would follow it and report the regular file
        // behind it.
        ASSERT_EQ(lstat(at(link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link << " was replaced";
    }
    ASSERT_EQ(stat(at("target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // The umask can only be read by setting it, so it is cleared and put back at once. With a mask
    // of 022 the new file is expected to have mode 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(at("fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    // No temporary file left beside any of them.
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "fresh", "link", "link-to-link",
                                                 "made-later", "sub", "target"}));
}

TEST_F(UserFile, RefusesWhatCannotBeReplaced) {
    mkdir(at("folder").c_str(), 0700);
    symlink("loop-b", at("loop-a").c_str());
    symlink("loop-a", at("loop-b").c_str());
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {at("folder"), ": is a folder, not a file"},
        {at("loop-a"), ": cannot reach the file: Too many levels of symbolic links"},
        {at("no/such/folder/file"), ": cannot create a temporary file beside it"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string what =
            messageOf([&] { fcfile::writeFileAtomically(cases[i].path, "x"); });
        // rfind with position 0 tests for a prefix, which leaves room for more text, such as the
        // system's reason, after the part that is checked.
        EXPECT_EQ(what.rfind(cases[i].path + cases[i].message, 0), 0u)
            << "case " << i << ": " << what;
    }
}

TEST_F(UserFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    put(at("report"), "previous report\n");
    // A file-size limit far below the new bytes: the write fails with EFBIG
    // (the signal ignored, as the tool does).
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // The default action of SIGXFSZ ends the process, so without this the test program would die
    // before the write could return its error.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered. A process without privileges may raise that again up to the
    // hard limit, which is what the restore relies on.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string what =
        messageOf([&] { fcfile::writeFileAtomically(at("report"), std::string(1 << 16, 'x')); });
    // Restored before any check runs, since the limit applies to every file this process writes, a
    // redirected test log included.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(what.find("report: write error: File too large"), std::string::npos) << what;
    EXPECT_EQ(contents(at("report")), "previous report\n");
    EXPECT_EQ(names(), std::vector<std::string>{"report"});
}

TEST_F(UserFile, RemovesOnlyTheTemporaryFilesOfDeadWrites) {
    put(at("g.json"), "gallery");
    const std::string dead = "g.json" + std::string(fcfile::kPartialInfix) + "a1B2c3";
    const std::string live = "g.json" + std::string(fcfile::kPartialInfix) + "Zz9Yy8";
    // Each name misses the pattern in one way: no infix, five characters after it instead of six,
    // a character that is neither letter nor digit, or another file's name in front.
    const std::vector<std::string> lookAlikes = {
        "g.json.XXXXXX", "g.json.a1B2c3", "g.json" + std::string(fcfile::kPartialInfix) + "a1B2c",
        "g.json" + std::string(fcfile::kPartialInfix) + "a1-2c3",
        "h.json" + std::string(fcfile::kPartialInfix) + "a1B2c3"};
    for (const std::string& name : lookAlikes) put(at(name), "someone's file");
    put(at(dead), "half a gallery");
    put(at(live), "a save under way");
    // A write under way holds a lock on its temporary file.
    const int liveFd = open(at(live).c_str(), O_RDONLY);
    // flock belongs to the open file, not to the process, so the library's own open of this file
    // counts as a second holder and cannot get the lock while liveFd is open.
    ASSERT_EQ(flock(liveFd, LOCK_EX), 0);
    fcfile::writeFileAtomically(at("g.json"), "new gallery");
    close(liveFd);
    EXPECT_EQ(contents(at("g.json")), "new gallery");
    EXPECT_NE(access(at(dead).c_str(), F_OK), 0) << "the dead write's file stays";
    EXPECT_EQ(access(at(live).c_str(), F_OK), 0) << "a live write's file was removed";
    for (const std::string& name : lookAlikes)
        EXPECT_EQ(contents(at(name)), "someone's file") << name;
}

TEST_F(UserFile, AWriteKilledHalfWayLeavesNothingAfterTheNextOne) {
    put(at("g.json"), "old gallery");
    const std::string big(32 << 20, 'g');  // long enough to be caught half way
    int caught = 0;
    // The child may finish or rename its file before the signal lands, so up to five rounds are
    // tried and the first one that leaves a temporary file ends the loop.
    for (int round = 0; round < 5 && caught == 0; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            fcfile::writeFileAtomically(at("g.json"), big);
            // _exit skips the exit handlers and the flushing of stdio buffers copied from the
            // parent, which could otherwise print test output twice.
            _exit(0);
        }
        // Killed as soon as its temporary file shows.
        for (int polls = 0; polls < 5000; ++polls) {
            const std::vector<std::string> now = names();
            // g.json itself is always there, so a second name must be the child's temporary file.
            if (now.size() > 1) {
                kill(child, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Looked at only after waitpid, when the child can change nothing more. Death by the
        // signal is not enough: a child killed just after its rename leaves one name and does not
        // count.
        if (WIFSIGNALED(status) && names().size() > 1) ++caught;
    }
    ASSERT_GT(caught, 0) << "no write was caught half way";
    // The file itself is whole: the old one, or the new one of a round
    // killed after its rename.
    const std::string kept = contents(at("g.json"));
    EXPECT_TRUE(kept == "old gallery" || kept == big) << kept.size() << " bytes";
    // The dead child's lock went with its process, so this write can recognise the leftover file
    // as abandoned and remove it.
    fcfile::writeFileAtomically(at("g.json"), "next gallery");
    EXPECT_EQ(names(), std::vector<std::string>{"g.json"});
    EXPECT_EQ(contents(at("g.json")), "next gallery");
}

TEST_F(UserFile, WritesDevicesAndFifosDirectly) {
    // A null device takes the bytes and stays the device. As root, one of
    // our own, so that a fault could not replace the system's.
    std::string device = "/dev/null";
    // mknod for a device needs root; 1, 3 is the number of the null device on Linux.
    if (geteuid() == 0) {
        device = at("null");
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    fcfile::writeFileAtomically(device, "report");
    struct stat info {};
    ASSERT_EQ(stat(device.c_str(), &info), 0);
    // A write that went through a temporary file and a rename would have left a regular file under
    // this name.
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const std::string what = messageOf([&] { fcfile::writeFileAtomically(at("fifo"), "x"); });
    EXPECT_EQ(what, at("fifo") + ": a FIFO with no reader; start the reader first");

    std::string received;
    std::thread reader([&] { received = contents(at("fifo")); });
    // The reader opens the FIFO when it runs; until then a write is refused.
    for (int tries = 0;; ++tries) {
        if (messageOf([&] { fcfile::writeFileAtomically(at("fifo"), "through the FIFO"); }).empty())
            break;
        ASSERT_LT(tries, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The thread fills received, so it must have ended before the string is read here.
    reader.join();
    EXPECT_EQ(received, "through the FIFO");
    ASSERT_EQ(lstat(at("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// In each limit the first value is the most bytes allowed, inclusive: 5 bytes pass a limit of 5,
// and 100 fail one of 99. The second value, when true, admits regular files only. /dev/zero never
// ends and reports no useful size, so only counting while reading can stop it, here after 1 << 20
// bytes.
TEST_F(UserFile, ReadsAreBoundedAndNameTheFile) {
    put(at("small"), "12345");
    put(at("large"), std::string(100, 'x'));
    mkdir(at("folder").c_str(), 0700);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        fcfile::ReadLimits limits;
        const char* message;  // empty: read
    } cases[] = {
        {at("small"), {5, false}, ""},
        {at("small"), {5, true}, ""},
        {at("large"), {99, false}, ": is 100 bytes; the most read from one file is 99 bytes"},
        {"/dev/zero",
         {1 << 20, false},
         ": holds more bytes than that; the most read from one file is 1 MiB"},
        {"/dev/null", {10, true}, ": is a character device, not a regular file"},
        {at("fifo"), {10, true}, ": is a FIFO, not a regular file"},
        // No writer: an error at once, not a wait for one.
        {at("fifo"), {10, false}, ": a FIFO that nothing wrote to"},
        {at("folder"), {10, false}, ": is a folder, not a file"},
        {at("missing"),
         {10, false},
         ": cannot open the file for reading: No such file or directory"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string text;
        const std::string what =
            messageOf([&] { text = fcfile::readFile(cases[i].path, cases[i].limits); });
        // Both cases that succeed read the file "small", which is why one fixed text serves as the
        // expected content.
        if (*cases[i].message == '\0') {
            EXPECT_EQ(what, "") << "case " << i;
            EXPECT_EQ(text, "12345") << "case " << i;
        } else {
            EXPECT_EQ(what, cases[i].path + cases[i].message) << "case " << i;
        }
    }
}

TEST_F(UserFile, SameFileSeesThroughSpellingsAndLinks) {
    put(at("a"), "a");
    put(at("b"), "b");
    link(at("a").c_str(), at("hard-a").c_str());
    symlink("a", at("soft-a").c_str());
    symlink("not-yet", at("to-not-yet").c_str());
    mkdir(at("sub").c_str(), 0700);
    // The names that do not exist yet are compared by folder and last component, after following a
    // dangling link. When the folder is missing too there is nothing to compare, so even one path
    // given twice counts as not the same.
    const struct {
        std::string first, second;
        bool same;
    } cases[] = {
        {at("a"), at("a"), true},
        {at("a"), dir + "/./sub/../a", true},
        {at("a"), at("hard-a"), true},
        {at("a"), at("soft-a"), true},
        {at("a"), at("b"), false},
        // Not there yet: the same name in the same folder.
        {at("not-yet"), dir + "/sub/../not-yet", true},
        {at("not-yet"), at("to-not-yet"), true},
        {at("not-yet"), at("sub/not-yet"), false},
        {at("missing/x"), at("missing/x"), false},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(fcfile::sameFile(cases[i].first, cases[i].second), cases[i].same) << "case " << i;
}

TEST_F(UserFile, ALockHasOneHolderAndAWaiterGivesUpNamingTheFile) {
    const std::string lockPath = at("g.json.lock");
    {
        // A wait of zero means one attempt: the lock is free and taken, or the constructor throws.
        // The enclosing block ends the holder's life and so releases the lock for the next one.
        fcfile::FileLock first(lockPath, at("g.json"), std::chrono::milliseconds(0));
        // Another open of the lock file is another holder, in this process too.
        const std::string what = messageOf([&] {
            fcfile::FileLock second(lockPath, at("g.json"), std::chrono::milliseconds(120));
        });
        EXPECT_EQ(what, at("g.json") + ": another program is changing this file (its lock " +
                            lockPath +
                            " was held for more than 120 ms); try again when it has "
                            "finished");
    }
    // Let go: the next one takes it at once, and the lock file stays.
    fcfile::FileLock again(lockPath, at("g.json"), std::chrono::milliseconds(0));
    // If a release removed the file, a waiter with the old one open and a newcomer creating a new
    // one could each hold a lock at the same time.
    EXPECT_EQ(access(lockPath.c_str(), F_OK), 0);
    const std::string what = messageOf([&] {
        // The lock's folder does not exist, so the open itself fails; the error names the lock
        // file here, not the guarded file as in the timeout above.
        fcfile::FileLock bad(at("no/such/g.json.lock"), "g", std::chrono::milliseconds(0));
    });
    EXPECT_EQ(what.rfind(at("no/such/g.json.lock") + ": cannot open the lock file", 0), 0u) << what;
}

}  // namespace
