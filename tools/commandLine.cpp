#include "tools/commandLine.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace fctool {
namespace {

template <typename T>
bool wholeNumber(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& args) : m_args(args) {}

    ParsedCommandLine parse() {
        ParsedCommandLine result;
        Options& o = result.options;
        for (const std::string& a : m_args) {
            if (a == "--help" || a == "-h") {
                o.command = Command::Help;
                return result;
            }
        }
        if (m_args.empty()) return result;

        // Options without a command word are the demo's.
        const bool named = m_args[0].empty() || m_args[0][0] != '-';
        const std::string command = named ? m_args[0] : "demo";
        if (command == "demo") {
            o.command = Command::Demo;
        } else if (command == "cluster") {
            o.command = Command::Cluster;
        } else if (command == "gallery") {
            o.command = Command::Gallery;
        } else {
            return failed("unknown command " + command);
        }

        for (m_next = named ? 1 : 0; m_next < m_args.size(); ++m_next) {
            const std::string& a = m_args[m_next];
            const bool cluster = o.command == Command::Cluster;
            const bool gallery = o.command == Command::Gallery;
            std::string value;
            if (cluster && a == "--features") {
                if (!take(a, o.features)) break;
            } else if (cluster && a == "--existing") {
                if (!take(a, o.existing)) break;
            } else if (cluster && a == "--fast") {
                o.fast = true;
            } else if (cluster && a == "--threads") {
                if (!take(a, value)) break;
                if (!wholeNumber(value, o.threads) || o.threads < 1 ||
                    o.threads > kMaxToolThreads) {
                    return failed("--threads needs a whole number from 1 to " +
                                  std::to_string(kMaxToolThreads) + ", not " + value);
                }
            } else if ((cluster || gallery) && a == "--out") {
                if (!take(a, o.out)) break;
            } else if (a == "--model-config") {
                if (!take(a, o.modelConfig)) break;
            } else if (gallery && a == "--seed") {
                if (!take(a, value)) break;
                if (!wholeNumber(value, o.seed))
                    return failed("--seed needs a whole number >= 0, not " + value);
            } else if (gallery && a == "--first-id") {
                if (!take(a, value)) break;
                // Room for the ids of the whole gallery above the first.
                constexpr int kRoom = 1 << 20;
                if (!wholeNumber(value, o.firstId) || o.firstId < 0 ||
                    o.firstId > std::numeric_limits<int>::max() - kRoom) {
                    return failed("--first-id needs a whole number from 0 to " +
                                  std::to_string(std::numeric_limits<int>::max() - kRoom) +
                                  ", not " + value);
                }
            } else {
                return failed((a[0] == '-' ? "unknown option " : "unexpected argument ") + a +
                              " for " + command);
            }
        }
        if (!m_error.empty()) return failed(m_error);
        if (o.command == Command::Cluster && o.features.empty()) {
            return failed("cluster needs --features FILE");
        }
        return result;
    }

private:
    // The value after option a; false (and an error) when there is none.
    bool take(const std::string& a, std::string& value) {
        if (m_next + 1 >= m_args.size() || m_args[m_next + 1].empty()) {
            m_error = a + " needs a value";
            return false;
        }
        value = m_args[++m_next];
        return true;
    }

    static ParsedCommandLine failed(const std::string& error) {
        ParsedCommandLine result;
        result.error = error;
        return result;
    }

    const std::vector<std::string>& m_args;
    std::size_t m_next = 0;
    std::string m_error;
};

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    return Parser(args).parse();
}

std::string usage(const std::string& program) {
    return "Usage:\n"
           "  " +
           program +
           " [demo]\n"
           "      Runs the demo: clusters a built-in synthetic gallery in two requests\n"
           "      and scores the clusters against the known persons.\n"
           "  " +
           program +
           " cluster --features FILE [--existing REPORT.json] [--out REPORT.json]\n"
           "          [--fast] [--threads N]\n"
           "      Clusters the faces of FILE (one face a line: <face id> <256 floats>),\n"
           "      merged with the clusters of an earlier report when --existing is given,\n"
           "      and writes the JSON report to --out or to standard output.\n"
           "      --fast: the engine's fast mode (different, equally good clusters);\n"
           "      --threads N: threads of the request (default 1). On a terminal, a\n"
           "      request that takes longer than a second shows a progress bar.\n"
           "  " +
           program +
           " gallery [--seed N] [--first-id N] [--out FILE]\n"
           "      Writes the features of the synthetic gallery's images as a feature\n"
           "      file; --seed picks other images of the same persons (default 1),\n"
           "      --first-id the first face id (default 0).\n"
           "  " +
           program +
           " --help\n"
           "      Prints this text.\n"
           "Option of every command:\n"
           "  --model-config TEXT   initialisation text of the model library\n"
           "                        (default " +
           kDefaultModelConfig +
           ", the stand-in model)\n"
           "Exit status: 0 success, 1 unusable input or failure, 2 bad command line.\n";
}

}  // namespace fctool
