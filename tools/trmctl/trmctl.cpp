// trmctl: reads and changes the variables of a running server over the
// client protocol.
//
//   trmctl [-c HOST[:PORT]] [-u USER] [-t MS] get PATH...        label.inst, e.g. unitStatus.0
//   trmctl [...] set LABEL.INST=VALUE...                          one transaction
//   trmctl [...] list PATTERN...                                  e.g. 'unit%', 'alarmState.%'
//   trmctl [...] watch PATTERN...                                 prints changes until stopped
//   trmctl [...] upload ROW FILE [NAME]                           ROW: ".1.2" or a row name
//   trmctl [...] versions
//   trmctl [...] sysevents
//
// Exit status: 0 done, 1 refused or failed, 2 bad usage.

#include "trm/Oid.h"
#include "trm/TrmClient.h"

#include <tclap/CmdLine.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The one piece of state shared between the signal handler and the watch loop in main. A volatile
// sig_atomic_t can be written from a handler in one piece, and the loop reads it afresh on each
// pass.
volatile std::sig_atomic_t g_Stop = 0;

// Only stores the flag, because little else may be done inside a signal handler. Printing and
// returning are left to the watch loop.
void OnSignal(int)
{
    g_Stop = 1;
}

// The commands, one line each.
const char* const COMMANDS = "commands:\n"
                             "  get PATH...               the values of variables (label.inst, e.g. unitStatus.0)\n"
                             "  set LABEL.INST=VALUE...   changes variables in one transaction\n"
                             "  list PATTERN...           the variables matching patterns ('unit%', 'alarmState.%')\n"
                             "  watch PATTERN...          prints the changes of matching variables until stopped\n"
                             "  upload ROW FILE [NAME]    sends a file to an upload row (\".1.2\" or a row name)\n"
                             "  versions                  the server's version records\n"
                             "  sysevents                 the last system events\n";

// Returns the status for bad usage, so that a caller can end with "return Usage(...)". The text
// goes to stderr, which keeps stdout for results.
int Usage(const std::string& message)
{
    std::cerr << "trmctl: " << message << "\n" << COMMANDS;
    return 2;
}

// --help: the options as TCLAP lists them, then the commands.
class HelpOutput : public TCLAP::StdOutput {
public:
    // TCLAP calls this for --help through the output object set in main.
    void usage(TCLAP::CmdLineInterface& cmd) override
    {
        TCLAP::StdOutput::usage(cmd);
        std::cout << COMMANDS;
    }
};

const char* const DEFAULT_PORT = "4810";

// Counterpart of Usage for a request that was refused or failed: prints the reason and returns
// status 1.
int Failed(const TRM::CRet& ret)
{
    const std::string message = ret.GetMessage();
    std::cerr << "trmctl: " << message << "\n";
    // rfind with position 0 tests for a prefix. The hint depends on the wording of the message: if
    // either phrase changes, the hint no longer appears, though the error itself is still printed.
    if (message.rfind("cannot connect to ", 0) == 0 && message.find("nothing listens there") != std::string::npos)
        std::cerr << "trmctl: scripts/run starts a server (on a simulated board); -c names another one\n";
    return 1;
}

// -c HOST takes the default port: "HOST", "[v6 address]" or a bare v6
// address have none.
std::string WithPort(const std::string& server)
{
    const size_t colon = server.rfind(':');
    const bool bracketed = !server.empty() && server.front() == '[';
    // With brackets, a port's colon must come after the ']': in "[::1]:99" the last colon is at 5
    // and the ']' at 4, while in "[::1]" the last colon is at 2. Without brackets there must be
    // exactly one colon, so "host:99" has a port and "::1" has none.
    const bool hasPort = colon != std::string::npos &&
                         (bracketed ? colon > server.find(']') : server.find(':') == colon);
    if (hasPort)
        return server;
    // A colon that is no port separator means a bare v6 address. It needs brackets before a port
    // can follow: "::1" becomes "[::1]:4810".
    if (!bracketed && colon != std::string::npos)
        return "[" + server + "]:" + DEFAULT_PORT;
    return server + ":" + DEFAULT_PORT;
}

// "label.inst=value" -> label, ".inst", value.
bool ParseAssignment(const std::string& text, TRM::CTrmClient::Op_t& op)
{
    // The first '=' splits the text, so a value may itself contain one: "a.0=x=y" sets "x=y".
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    const std::string path = text.substr(0, eq);
    const size_t dot = path.find('.');
    // Refuses a path without a dot, with nothing before the first dot (".0") or with nothing after
    // it ("a."). op is written only after these checks, so a refused text leaves it unchanged.
    if (dot == std::string::npos || dot == 0 || dot + 1 == path.size())
        return false;
    op.label = path.substr(0, dot);
    // The instance keeps its leading dot and any further ones: "alarmState.1.2=5" gives
    // "alarmState" and ".1.2".
    op.inst = path.substr(dot);
    // "a.0=" is accepted and gives an empty value.
    op.value = text.substr(eq + 1);
    return true;
}

// The table has two levels, label and then instance. No separator is printed between the two keys.
void PrintTable(const TRM::CParam& table)
{
    for (const auto& label : table.GetMemberNames()) {
        const TRM::CParam& instances = table[label];
        for (const auto& inst : instances.GetMemberNames())
            std::cout << label << inst << "=" << instances[inst].ToString("") << "\n";
    }
}

// An upload row: an instance (".1.2") or the name its owner gives it.
std::string UploadRow(const std::string& row)
{
    // Text that starts with a dot but yields an empty OID is treated as a name below.
    if (!row.empty() && row[0] == '.' && !TRM::COid(row).IsEmpty())
        return TRM::COid(row).OidStr();
    return TRM::COid::Str2Oid(row, false).OidStr();
}

// "dir/a.bin" gives "a.bin"; a path that ends in '/' gives an empty name.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv)
{
    TCLAP::CmdLine cmd("trmctl: reads and changes the variables of a running server", ' ', "1.0");
    TCLAP::ValueArg<std::string> server("c", "connect", "server address (default 127.0.0.1:4810; port 4810 when "
                                        "none is given)", false, "127.0.0.1:4810", "HOST[:PORT]", cmd);
    TCLAP::ValueArg<std::string> user("u", "user", "user name of the requests (default trmctl)", false, "trmctl",
                                      "USER", cmd);
    TCLAP::ValueArg<unsigned> timeout("t", "timeout", "time-out of every request in ms (default 10000)", false,
                                      10000, "MS", cmd);
    // TCLAP needs this argument added after the others, since it collects the remaining words.
    TCLAP::UnlabeledMultiArg<std::string> words("command", "command and its arguments", true, "COMMAND", cmd);
    // Bad options are bad usage (2); --help and --version end as TCLAP says.
    HelpOutput help;
    cmd.setOutput(&help);
    // Without this TCLAP would handle its exceptions inside parse() and exit by itself, and the
    // catch blocks below would never choose the status.
    cmd.setExceptionHandling(false);
    try {
        cmd.parse(argc, argv);
    } catch (const TCLAP::ArgException& e) {
        return Usage(e.error());
    } catch (const TCLAP::ExitException& e) {
        return e.getExitStatus();
    }

    std::vector<std::string> args = words.getValue();
    // The words are a required argument, so a successful parse leaves at least one and front() has
    // an element.
    const std::string command = args.front();
    args.erase(args.begin());
    // Connects with the first request ("cannot connect to HOST:PORT"), after
    // the command's arguments are checked.
    TRM::CTrmClient client(WithPort(server.getValue()), timeout.getValue());
    const std::string& who = user.getValue();

    if (command == "get") {
        if (args.empty())
            return Usage("get needs a label.instance path");
        // One request per path, stopping at the first failure; values already printed stay
        // printed.
        for (const auto& path : args) {
            TRM::CRet ret = client.Get(who, path);
            if (!ret)
                return Failed(ret);
            // A single path prints the bare value, handy in scripts; several print "path=value" to
            // tell them apart.
            std::cout << (args.size() > 1 ? path + "=" : std::string()) << ret.GetValue().ToString("") << "\n";
        }
        return 0;
    }
    if (command == "set") {
        std::vector<TRM::CTrmClient::Op_t> ops;
        // Every assignment is parsed before anything is sent, so one malformed argument means that
        // no variable changes.
        for (const auto& a : args) {
            TRM::CTrmClient::Op_t op;
            if (!ParseAssignment(a, op))
                return Usage("'" + a + "' is not LABEL.INST=VALUE");
            ops.push_back(op);
        }
        if (ops.empty())
            return Usage("set needs LABEL.INST=VALUE");
        TRM::CRet ret = client.SendTxn(who, ops);
        return ret ? 0 : Failed(ret);
    }
    if (command == "list") {
        if (args.empty())
            return Usage("list needs a pattern");
        // Each pattern is listed on its own, so a variable that matches two patterns is printed
        // twice.
        for (const auto& pattern : args) {
            TRM::CRet ret = client.List(who, pattern);
            if (!ret)
                return Failed(ret);
            PrintTable(ret.GetValue());
        }
        return 0;
    }
    if (command == "watch") {
        if (args.empty())
            return Usage("watch needs a pattern");
        for (const auto& pattern : args) {
            TRM::CRet ret = client.Watch(who, pattern);
            if (!ret)
                return Failed(ret);
        }
        // Installed only after all the watches are accepted; until then Ctrl-C ends the program in
        // the default way.
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        std::cerr << "trmctl: following; Ctrl-C stops\n";
        while (!g_Stop) {
            TRM::CParam event;
            // The 200 ms limit bounds how long a stop request can go unnoticed while no changes
            // arrive. A false result may be a mere time-out, so the connection is checked
            // separately.
            if (client.WaitEvent(event, 200)) {
                // std::endl flushes each change, so a program reading through a pipe sees it at
                // once.
                std::cout << event["label"].ToString("") << event["inst"].ToString("") << "="
                          << event["new"].ToString("") << std::endl;
            } else if (!client.IsConnected()) {
                std::cerr << "trmctl: connection lost\n";
                return 1;
            }
        }
        return 0;
    }
    if (command == "upload") {
        if (args.size() < 2 || args.size() > 3)
            return Usage("upload needs ROW FILE [NAME]");
        // Without NAME the file's own name is sent: "upload .1.2 /tmp/a.bin" uses "a.bin".
        const std::string name = args.size() == 3 ? args[2] : BaseName(args[1]);
        TRM::CRet ret = client.Upload(who, UploadRow(args[0]), args[1], name);
        // The server names a row by its instance: the row as typed is clearer.
        if (!ret && ret.GetMessage().rfind("no upload row ", 0) == 0)
            return Failed(TRM::CRet::Fail("no upload row %s", args[0].c_str()));
        if (!ret)
            return Failed(ret);
        std::cout << ret.GetValue()["path"].ToString("") << "\n";
        return 0;
    }
    if (command == "versions" || command == "sysevents") {
        TRM::CParam request;
        // The command word itself is the operation name, so both commands share this request and
        // differ only in how the records are printed.
        request["op"] = command;
        request["user"] = who;
        TRM::CRet ret = client.Request(request);
        if (!ret)
            return Failed(ret);
        const TRM::CParam& list = ret.GetValue();
        for (size_t i = 0; i < list.Length(); ++i) {
            const TRM::CParam& item = list[i];
            if (command == "versions")
                std::cout << item["name"].ToString("") << " " << item["version"].ToString("")
                          << (item["text"].ToString("").empty() ? "" : " " + item["text"].ToString("")) << "\n";
            else
                std::cout << item["time"].ToString("") << " " << item["name"].ToString("")
                          << item["inst"].ToString("") << " " << item["value"].Serialize() << "\n";
        }
        return 0;
    }
    return Usage("unknown command '" + command + "'");
}
