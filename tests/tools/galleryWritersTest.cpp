// Two fc_demo gallery commands on one gallery file at once, as two processes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gallery/FaceGallery.h"
#include "tools/commandLine.h"
#include "tools/commands.h"
#include "tools/galleryCommands.h"

namespace {

using fctool::runGalleryFileCommand;

constexpr int kFacesPerBatch = 48;  // the synthetic gallery's 6 persons x 8 images
constexpr int kRounds = 3;

// Runs a gallery verb in a child process once the gate opens (the parent
// closes the pipe's writing end, the child's own copy closed first), so that both children load the
// gallery at about the same time. Returns the child's id.
pid_t startWriter(const std::vector<std::string>& args, const int gate[2]) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(gate[1]);
    char byte = 0;
    while (read(gate[0], &byte, 1) > 0) {
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = runGalleryFileCommand(args, out, err, false);
    if (status != 0) std::fputs(err.str().c_str(), stderr);
    _exit(status);
}

TEST(GalleryWriters, TwoAddsAtOnceLoseNoBatch) {
    char name[] = "/tmp/fc_gallery_writers_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string gallery = dir + "/g.json";

    std::vector<std::string> batches;
    for (int b = 0; b < 2 * kRounds; ++b) {
        fctool::Options options;
        options.command = fctool::Command::Gallery;
        options.seed = static_cast<std::uint64_t>(b + 1);
        options.firstId = 1000 * b;
        options.out = dir + "/batch" + std::to_string(b) + ".txt";
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(fctool::runGalleryCommand(options, out, err), 0) << err.str();
        batches.push_back(options.out);
    }

    for (int round = 0; round < kRounds; ++round) {
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < 2; ++w) {
            writers.push_back(startWriter(
                {"add", "--gallery", gallery, "--features", batches[2 * round + w]}, gate));
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : writers) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "round " << round << ": a writer failed";
        }
        // Both batches of every round so far are in the gallery.
        const fcgallery::FaceGallery g = fcgallery::FaceGallery::load(gallery);
        EXPECT_EQ(g.faceCount(), static_cast<std::size_t>(2 * (round + 1) * kFacesPerBatch))
            << "round " << round;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
