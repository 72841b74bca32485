/*
 * Checks how an argument list becomes either a set of options or an error text, and that the usage
 * text names a list of commands and options. The parser tests are tables: a row holds the
 * arguments and what is expected of them, and a loop parses the row afresh and compares. An empty
 * error string means the line was accepted, so the error is looked at before the options. Rows
 * share no state, and a failure prints the index of its row, counted from 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/commandLine.h"

namespace fctool {
namespace {

// Accepted lines, compared field by field. No arguments at all, or an option in first place,
// select the demo command. Help wins over other mistakes: "cluster --bogus -h" gives Help with no
// error, although --bogus is no option. Options may come in any order, as the row with --out
// before --features shows.
TEST(CommandLine, GoodCommandLines) {
    const struct {
        // The words after the program's name, so the command, if given, is element 0.
        std::vector<std::string> args;
        Command command;
        std::string features;
        std::string existing;
        std::string out;
        // One argument even when it contains spaces: "standin-v1 cosine a=2 b=-0.76" must come
        // through whole. Rows without --model-config expect the default, calibrate included.
        std::string modelConfig;
        // Needs all 64 bits: the last row passes 18446744073709551615, which is 2^64 - 1, the
        // largest value the type holds. Without --seed the expected value is 1.
        std::uint64_t seed;
        int firstId;
    } cases[] = {
        {{}, Command::Demo, "", "", "", kDefaultModelConfig, 1, 0},
        {{"demo"}, Command::Demo, "", "", "", kDefaultModelConfig, 1, 0},
        {{"demo", "--model-config", "m2"}, Command::Demo, "", "", "", "m2", 1, 0},
        {{"--model-config", "m3"}, Command::Demo, "", "", "", "m3", 1, 0},
        {{"--help"}, Command::Help, "", "", "", kDefaultModelConfig, 1, 0},
        {{"cluster", "--bogus", "-h"}, Command::Help, "", "", "", kDefaultModelConfig, 1, 0},
        {{"cluster", "--features", "f.txt"},
         Command::Cluster,
         "f.txt",
         "",
         "",
         kDefaultModelConfig,
         1,
         0},
        {{"cluster", "--out", "r2.json", "--existing", "r1.json", "--features", "f.txt"},
         Command::Cluster,
         "f.txt",
         "r1.json",
         "r2.json",
         kDefaultModelConfig,
         1,
         0},
        {{"gallery"}, Command::Gallery, "", "", "", kDefaultModelConfig, 1, 0},
        {{"calibrate", "--seed", "7", "--features", "l.txt"},
         Command::Calibrate,
         "l.txt",
         "",
         "",
         kDefaultModelConfig,
         7,
         0},
        {{"cluster", "--features", "f.txt", "--model-config", "standin-v1 cosine a=2 b=-0.76"},
         Command::Cluster,
         "f.txt",
         "",
         "",
         "standin-v1 cosine a=2 b=-0.76",
         1,
         0},
        {{"gallery", "--seed", "18446744073709551615", "--first-id", "1000", "--out", "g.txt"},
         Command::Gallery,
         "",
         "",
         "g.txt",
         kDefaultModelConfig,
         18446744073709551615ull,
         1000},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const ParsedCommandLine p = parseCommandLine(cases[i].args);
        // Stops the whole test at the first refused row, because options of a refused line say
        // nothing useful; the rows after it are then not run.
        ASSERT_EQ(p.error, "") << "case " << i;
        EXPECT_EQ(p.options.command, cases[i].command) << "case " << i;
        EXPECT_EQ(p.options.features, cases[i].features) << "case " << i;
        EXPECT_EQ(p.options.existing, cases[i].existing) << "case " << i;
        EXPECT_EQ(p.options.out, cases[i].out) << "case " << i;
        EXPECT_EQ(p.options.modelConfig, cases[i].modelConfig) << "case " << i;
        EXPECT_EQ(p.options.seed, cases[i].seed) << "case " << i;
        EXPECT_EQ(p.options.firstId, cases[i].firstId) << "case " << i;
    }
}

// The two picture options belong to different commands: --sheet is accepted for demo and cluster,
// --images for gallery, and the refused rows swap them.
TEST(CommandLine, PicturesOfTheClusters) {
    const struct {
        std::vector<std::string> args;
        std::string sheet;
        std::string images;
        std::string error;  // part of the message; empty: good
    } cases[] = {
        {{"--sheet", "s.png"}, "s.png", "", ""},
        {{"demo", "--sheet", "s.png"}, "s.png", "", ""},
        {{"cluster", "--features", "f.txt", "--sheet", "c.png"}, "c.png", "", ""},
        {{"gallery", "--images", "img"}, "", "img", ""},
        {{"gallery", "--sheet", "s.png"}, "", "", "unknown option --sheet for gallery"},
        {{"demo", "--images", "img"}, "", "", "unknown option --images for demo"},
        {{"cluster", "--features", "f.txt", "--sheet"}, "", "", "--sheet needs a value"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const ParsedCommandLine p = parseCommandLine(cases[i].args);
        // The emptiness test has to come first: searching for an empty string succeeds in any
        // text, so a good row sent down this branch would pass whatever the parser reported.
        if (!cases[i].error.empty()) {
            EXPECT_NE(p.error.find(cases[i].error), std::string::npos)
                << "case " << i << ": " << p.error;
            continue;
        }
        ASSERT_EQ(p.error, "") << "case " << i;
        EXPECT_EQ(p.options.sheet, cases[i].sheet) << "case " << i;
        EXPECT_EQ(p.options.images, cases[i].images) << "case " << i;
    }
}

// Refused lines with their complete messages. A leading option already settles on demo, so in
// "--model-config m cluster" the last word is a stray argument and not a command. An empty value
// counts as a missing one. Numbers must be whole to the last character, so 12abc is refused, and
// --first-id stops at 2146435071, below the largest 32-bit int.
TEST(CommandLine, BadCommandLinesSayWhy) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--verbose"}, "unknown option --verbose for demo"},
        {{"--model-config", "m", "cluster"}, "unexpected argument cluster for demo"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"cluster"}, "cluster needs --features FILE"},
        {{"cluster", "--existing", "r.json"}, "cluster needs --features FILE"},
        {{"cluster", "--features"}, "--features needs a value"},
        {{"cluster", "--features", ""}, "--features needs a value"},
        {{"cluster", "--features", "f", "--seed", "3"}, "unknown option --seed for cluster"},
        {{"cluster", "--features", "f", "extra"}, "unexpected argument extra for cluster"},
        {{"demo", "--out", "x"}, "unknown option --out for demo"},
        {{"gallery", "--features", "f"}, "unknown option --features for gallery"},
        {{"calibrate"}, "calibrate needs --features LABELLED"},
        {{"calibrate", "--features", "l", "--model-config", "standin-v1"},
         "calibrate takes no --model-config: it finds the text to use"},
        {{"calibrate", "--features", "l", "--out", "x"}, "unknown option --out for calibrate"},
        {{"gallery", "--seed", "-1"}, "--seed needs a whole number >= 0, not -1"},
        {{"gallery", "--seed", "12abc"}, "--seed needs a whole number >= 0, not 12abc"},
        {{"gallery", "--first-id", "-5"},
         "--first-id needs a whole number from 0 to 2146435071, not -5"},
        {{"gallery", "--first-id", "2147483647"},
         "--first-id needs a whole number from 0 to 2146435071, not 2147483647"},
        // A repeated option would keep the last silently.
        {{"cluster", "--features", "f", "--out", "a", "--out", "b"}, "--out is given twice"},
        {{"cluster", "--features", "f", "--features", "f"}, "--features is given twice"},
        {{"cluster", "--features", "f", "--fast", "--fast"}, "--fast is given twice"},
        {{"--sheet", "a.png", "--sheet", "b.png"}, "--sheet is given twice"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Compares the entire message, so rewording one in the parser means changing its row here
        // too.
        EXPECT_EQ(parseCommandLine(cases[i].args).error, cases[i].error) << "case " << i;
    }
}

TEST(CommandLine, UsageNamesEveryCommandAndOption) {
    const std::string text = usage("fc_demo");
    // Pairs such as "fc_demo cluster" also prove that the program name passed in is placed
    // directly before the command.
    for (const char* word :
         {"fc_demo cluster", "fc_demo gallery", "fc_demo calibrate", "--features", "--existing",
          "--out", "--seed", "--first-id", "--model-config", "--help"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }
}

// Both ends of the thread range are tried from outside, 0 and 65, and the upper end from inside,
// 64. Calibrate takes the same two options as cluster, while gallery refuses --fast.
TEST(CommandLine, ClusterSpeedOptions) {
    const struct {
        std::vector<std::string> args;
        // In rows that expect an error, this and the thread count are only fillers and are not
        // compared.
        bool fast;
        int threads;
        const char* error;  // empty: accepted
    } cases[] = {
        {{"cluster", "--features", "f"}, false, 1, ""},  // defaults: exact mode, one thread
        {{"cluster", "--fast", "--features", "f", "--threads", "4"}, true, 4, ""},
        {{"cluster", "--features", "f", "--threads", "64"}, false, 64, ""},  // the engine's limit
        {{"cluster", "--features", "f", "--threads", "0"},
         false,
         1,
         "--threads needs a whole number from 1 to 64, not 0"},
        {{"cluster", "--features", "f", "--threads", "65"},
         false,
         1,
         "--threads needs a whole number from 1 to 64, not 65"},
        {{"cluster", "--features", "f", "--threads"}, false, 1, "--threads needs a value"},
        {{"gallery", "--fast"}, false, 1, "unknown option --fast for gallery"},
        {{"calibrate", "--features", "l", "--fast", "--threads", "2"}, true, 2, ""},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const ParsedCommandLine p = parseCommandLine(cases[i].args);
        // Works in both directions: a good row fails on any message, a bad row fails on none or on
        // a different one. It does not stop the test, so the remaining rows still run.
        EXPECT_EQ(p.error, cases[i].error) << "case " << i;
        if (!p.error.empty()) continue;
        EXPECT_EQ(p.options.fast, cases[i].fast) << "case " << i;
        EXPECT_EQ(p.options.threads, cases[i].threads) << "case " << i;
    }
}

}  // namespace
}  // namespace fctool
