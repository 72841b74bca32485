/*
 * Turns the argument list into a ParsedCommandLine and builds the help text. One Parser walks the
 * arguments once with a shared index: parse() reads the option at that index, and take() moves it
 * on when the option has a value. Wrong numbers and unknown or repeated options end the walk at
 * once through failed(), while a lacking value is left in m_error and reported after the loop.
 * Checks that need several options together come last, when all of them have been read. No file is
 * opened here, so paths are passed on as typed.
 */
#include "tools/commandLine.h"

#include <charconv>
#include <limits>
#include <set>
#include <system_error>

namespace fctool {
namespace {

// True when the entire text is one number that fits T. from_chars skips no blanks and takes no
// plus sign, and for an unsigned T no minus sign either, so " 5", "+5" and "-1" for the seed all
// fail. For "12x" it stores 12 but stops at the x, and the result is false: value may have changed
// even on failure, so callers must not use it then.
template <typename T>
bool wholeNumber(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Good for one parse() only, since m_error is not cleared at the start of a run. It refers to the
// caller's arguments without copying them, so they must outlive it.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& args) : m_args(args) {}

    // Settles the command first, because the option names that are accepted, and what some of them
    // mean, depend on it.
    ParsedCommandLine parse() {
        ParsedCommandLine result;
        Options& o = result.options;
        // Help is looked for before anything is checked, so "cluster --bogus --help" gives the
        // help and not an error. The search makes no difference between options and values: a
        // value spelled "-h" asks for help too.
        for (const std::string& a : m_args) {
            if (a == "--help" || a == "-h") {
                o.command = Command::Help;
                return result;
            }
        }
        // No arguments at all mean the demo with its defaults; the return also keeps m_args[0]
        // below from reading an empty list.
        if (m_args.empty()) return result;

        // Options without a command word are the demo's.
        const bool named = m_args[0].empty() || m_args[0][0] != '-';
        // An empty first argument counts as a command word and is refused as an unknown command.
        // For "--sheet a.png" the command is "demo", and the loop below starts at index 0 so that
        // the option itself is not skipped.
        const std::string command = named ? m_args[0] : "demo";
        if (command == "demo") {
            o.command = Command::Demo;
        } else if (command == "cluster") {
            o.command = Command::Cluster;
        } else if (command == "gallery") {
            o.command = Command::Gallery;
        } else if (command == "calibrate") {
            o.command = Command::Calibrate;
        } else {
            return failed("unknown command " + command);
        }

        // Holds the names met in option position. Values never get here, as take() steps over
        // them, so a file name equal to an option's name does not count as a repeat.
        std::set<std::string> given;
        // The index is a member because take() advances it past a value; the loop's own step then
        // lands on the next option.
        for (m_next = named ? 1 : 0; m_next < m_args.size(); ++m_next) {
            const std::string& a = m_args[m_next];
            // The last of two would win silently, and one of them is a mistake.
            if (a.rfind("--", 0) == 0 && !given.insert(a).second)
                return failed(a + " is given twice");
            // Each branch below tests the command along with the name, so an option of another
            // command falls through to the last else: "demo --fast" ends as "unknown option --fast
            // for demo".
            const bool cluster = o.command == Command::Cluster;
            const bool gallery = o.command == Command::Gallery;
            const bool calibrate = o.command == Command::Calibrate;
            std::string value;
            if ((cluster || calibrate) && a == "--features") {
                // The break leaves the for loop, not just this branch; m_error then holds the
                // reason and is turned into the result below the loop.
                if (!take(a, o.features)) break;
            } else if (cluster && a == "--existing") {
                if (!take(a, o.existing)) break;
            } else if ((cluster || o.command == Command::Demo) && a == "--sheet") {
                if (!take(a, o.sheet)) break;
            } else if (cluster && a == "--sheet-faces") {
                if (!take(a, value)) break;
                o.sheetFaces.push_back(value);
            } else if (gallery && a == "--images") {
                if (!take(a, o.images)) break;
            } else if ((cluster || calibrate) && a == "--fast") {
                o.fast = true;
            } else if ((cluster || calibrate) && a == "--threads") {
                if (!take(a, value)) break;
                // The conversion has to come first, as the range test reads what it stored. "1"
                // and "64" pass; "0", "65" and "4x" are refused. A refused number does not reach
                // the caller, because failed() starts from fresh options.
                if (!wholeNumber(value, o.threads) || o.threads < 1 ||
                    o.threads > kMaxToolThreads) {
                    return failed("--threads needs a whole number from 1 to " +
                                  std::to_string(kMaxToolThreads) + ", not " + value);
                }
            } else if ((cluster || gallery) && a == "--out") {
                if (!take(a, o.out)) break;
            } else if (calibrate && a == "--model-config") {
                // This must stand before the general --model-config branch, which tests no command
                // and would accept the option for calibrate.
                return failed("calibrate takes no --model-config: it finds the text to use");
            } else if (a == "--model-config") {
                if (!take(a, o.modelConfig)) break;
            } else if ((gallery || calibrate) && a == "--seed") {
                if (!take(a, value)) break;
                // The seed is unsigned with 64 bits: 0 is accepted, and a number too large for it
                // is refused rather than wrapped around.
                if (!wholeNumber(value, o.seed))
                    return failed("--seed needs a whole number >= 0, not " + value);
            } else if (gallery && a == "--first-id") {
                if (!take(a, value)) break;
                // Room for the ids of the whole gallery above the first.
                constexpr int kRoom = 1 << 20;
                // With a 32-bit int the limit is 2147483647 - 1048576 = 2146435071; that id is
                // still accepted, and 2146435072 is not.
                if (!wholeNumber(value, o.firstId) || o.firstId < 0 ||
                    o.firstId > std::numeric_limits<int>::max() - kRoom) {
                    return failed("--first-id needs a whole number from 0 to " +
                                  std::to_string(std::numeric_limits<int>::max() - kRoom) +
                                  ", not " + value);
                }
            } else {
                // An empty argument can arrive here. Reading a[0] is defined for an empty string
                // and gives the null character, so it is reported as an unexpected argument.
                return failed((a[0] == '-' ? "unknown option " : "unexpected argument ") + a +
                              " for " + command);
            }
        }
        // Tested before the required options, so that "cluster --features" says that the option
        // needs a value and not that it is absent.
        if (!m_error.empty()) return failed(m_error);
        // An empty string can stand for "not given" here because take() refuses empty values.
        if (o.command == Command::Cluster && o.features.empty()) {
            return failed("cluster needs --features FILE");
        }
        if (!o.sheetFaces.empty() && o.sheet.empty())
            return failed("--sheet-faces is for the pictures of --sheet FILE.png");
        if (o.command == Command::Calibrate && o.features.empty()) {
            return failed("calibrate needs --features LABELLED");
        }
        return result;
    }

private:
    // The value after option a; false (and an error) when there is none.
    bool take(const std::string& a, std::string& value) {
        // Only an absent or empty value is refused. A leading dash is not looked at, so in "--out
        // --fast" the second word becomes the file name.
        if (m_next + 1 >= m_args.size() || m_args[m_next + 1].empty()) {
            m_error = a + " needs a value";
            return false;
        }
        // Leaves the index on the value just taken, not after it; the for loop adds the last step.
        value = m_args[++m_next];
        return true;
    }

    // The options of a failed result are the defaults, whose command is Demo. A caller therefore
    // has to look at error before it acts on the command.
    static ParsedCommandLine failed(const std::string& error) {
        ParsedCommandLine result;
        result.error = error;
        return result;
    }

    const std::vector<std::string>& m_args;
    // Index of the argument being read; parse() sets it and take() moves it.
    std::size_t m_next = 0;
    // Set only by take(), whose bool result leaves no room for a message.
    std::string m_error;
};

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    return Parser(args).parse();
}

// The default sheet name and model text come from the constants in the header and follow them when
// they change. The defaults of --seed and --threads are written out in the text, so a change to
// those in Options has to be repeated here.
std::string usage(const std::string& program) {
    return "Usage:\n"
           "  " +
           program +
           " [demo] [--sheet FILE.png]\n"
           "      Runs the demo: clusters a built-in synthetic gallery in two requests,\n"
           "      scores the clusters against the known persons and draws them as a\n"
           "      contact sheet (default " +
           kDefaultDemoSheet +
           ").\n"
           "  " +
           program +
           " cluster --features FILE [--existing REPORT.json] [--out REPORT.json]\n"
           "                [--sheet FILE.png [--sheet-faces EARLIER]...] [--fast] [--threads N]\n"
           "      Clusters the faces of FILE (one face a line: <face id> <256 floats>),\n"
           "      merged with the clusters of an earlier report when --existing is given,\n"
           "      and writes the JSON report to --out or to standard output. --sheet\n"
           "      draws the clusters with the faces' images (image=PATH [rect=X:Y:W:H]\n"
           "      [person=NAME] after the values); --sheet-faces names the feature\n"
           "      files of the earlier faces, whose images it draws too. --fast: the\n"
           "      engine's fast mode\n"
           "      (different, equally good clusters); --threads N: threads of the\n"
           "      request (default 1). On a terminal, a request that takes longer than\n"
           "      a second shows a progress bar.\n"
           "  " +
           program +
           " gallery [--seed N] [--first-id N] [--out FILE] [--images DIR]\n"
           "      Writes the features of the synthetic gallery's images as a feature\n"
           "      file; --seed picks other images of the same persons (default 1),\n"
           "      --first-id the first face id (default 0); --images writes each frame\n"
           "      as DIR/face-ID.png and names it with its rectangle and person.\n"
           "  " +
           program +
           " gallery VERB --gallery FILE [options]\n"
           "      Keeps a growing gallery in FILE (JSON): persons with stable ids and\n"
           "      labels, and your corrections, kept across batches. VERB is one of:\n"
           "        add --features F [--fast] [--threads N]\n"
           "                              cluster F's faces against the gallery\n"
           "                              (FILE is created when missing)\n"
           "        persons               list the persons\n"
           "        rename --person N --label TEXT   name a person (\"\" removes it)\n"
           "        move --face F --to N|new|none    into person N, a new person\n"
           "                              (split off), or out of its person\n"
           "        merge --into A --from B          join two persons\n"
           "        consolidate [--fast] [--threads N]\n"
           "                              one request over the whole gallery\n"
           "        identify --features F [--k N]    the k best persons (default 3)\n"
           "                              of each face of F, and the one named at\n"
           "                              the threshold set from the gallery's persons\n"
           "        export [--out CSV]    face id, person id, label, photo, rect per face\n"
           "        sheet [--person N] --out FILE.png   the persons' faces as a picture\n"
           "      A verb that changes FILE holds a lock on FILE.lock; a second one\n"
           "      waits for it, a bounded time. Labels are one line (no control\n"
           "      characters).\n"
           "  " +
           program +
           " photos DIR|PHOTO... --gallery FILE [--threads N] [--min-face N]\n"
           "      Adds the faces of every JPEG and PNG under the folders to the gallery\n"
           "      in one batch; unreadable photos are skipped and named, photos the\n"
           "      gallery holds are not added again. Needs --model-config unless the\n"
           "      build has a face model (standin-v1 does not recognise faces).\n"
           "  " +
           program +
           " calibrate --features LABELLED [--seed N] [--fast] [--threads N]\n"
           "      Fits the stand-in model's score map to features of another model:\n"
           "      LABELLED has one face a line, <face id> <person label> <256 floats>.\n"
           "      The persons are split in halves (--seed, default 1); the map is fitted\n"
           "      on one, both halves are scored, and the --model-config text to use\n"
           "      is printed. --fast and --threads run the fit's requests as for\n"
           "      cluster; a map fitted with --fast is meant for cluster --fast.\n"
           "  " +
           program +
           " --help\n"
           "      Prints this text.\n"
           "Option of every command but calibrate:\n"
           "  --model-config TEXT   initialisation text of the model library\n"
           "                        (default " +
           kDefaultModelConfig +
           ", the stand-in model)\n"
           "Files are replaced atomically (through links; a device or FIFO is written\n"
           "directly); no output may name an input or another output, and an option\n"
           "may be given once.\n"
           "Exit status: 0 success, 1 unusable input or failure, 2 bad command line.\n";
}

}  // namespace fctool
