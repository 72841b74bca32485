#ifndef FC_TOOLS_COMMANDSTATUS_H
#define FC_TOOLS_COMMANDSTATUS_H

// How every command ends: what its body throws becomes the tool's exit
// status and one message on standard error.

#include <exception>
#include <ostream>
#include <string>

#include "tools/commandLine.h"
#include "tools/inputError.h"
#include "tools/interrupt.h"

namespace fctool {

/// A command line the command cannot run: its message, then the usage.
struct BadCommandLine {
    std::string message;
};

/// Runs body (returning the exit status) and answers what it throws:
/// Interrupted with interruptedStatus(err, interrupted) and 130,
/// BadCommandLine with its message and the usage and 2, an InputError with
/// its message (it names the file) and 1, any other exception with
/// "fc_demo: what" and 1.
template <typename Body>
int runCommand(std::ostream& err, const std::string& interrupted, Body body) {
    try {
        return body();
    } catch (const Interrupted&) {
        return interruptedStatus(err, interrupted);
    } catch (const BadCommandLine& e) {
        err << "fc_demo: " << e.message << "\n" << usage("fc_demo");
        return 2;
    } catch (const InputError& e) {
        err << e.what() << "\n";
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
    }
    return 1;
}

}  // namespace fctool

#endif  // FC_TOOLS_COMMANDSTATUS_H
