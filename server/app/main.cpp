// varnet-qserver: the reference queue server. `varnet-qserver --help` describes every option;
// app/ServerLife.h what a serving server does with its signals and when it exits with what.
#include "app/AdminCommands.h"
#include "app/Options.h"
#include "app/ProcessSetup.h"
#include "app/ServerLife.h"

int main(int argc, char** argv) {
    qserver::UseUtf8();
    qserver::CommandLine line;
    if (const std::optional<int> done = qserver::ParseCommandLine(argc, argv, line)) {
        return *done;
    }
    qserver::SetUpLog(line.serve.logLevel);
    switch (line.command) {
        case qserver::Command::HashPassword:
            return qserver::HashPasswordCommand();
        case qserver::Command::CheckConfig:
            return qserver::CheckConfigCommand(line.checkConfig, line.serve.allowDemoPasswords);
        case qserver::Command::Report:
            return qserver::ReportCommand(line.report);
        case qserver::Command::Backup:
            return qserver::BackupCommand(line.backup);
        case qserver::Command::Serve:
            break;
    }
    qserver::ServerLife life(line.serve);
    return life.Run();
}
