#ifndef OSTREL_TOOL_COMMANDS_H
#define OSTREL_TOOL_COMMANDS_H

// The subcommands of the ostrel tool. Each add*Command registers one subcommand with its options
// and its callback on the top-level app; the callbacks report failures by throwing (see Common.h).

namespace CLI {
class App;
}

namespace Ostrel::Tool {

void addPluginsCommand(CLI::App& app); // ostrel plugins
void addInfoCommand(CLI::App& app);    // ostrel info PLUGIN [CAMERA] [--json]
void addSetCommand(CLI::App& app);     // ostrel set PLUGIN CAMERA name=value...
void addGrabCommand(CLI::App& app);    // ostrel grab PLUGIN CAMERA -n N -o DIR [-s name=value]...
void addStreamCommand(CLI::App& app); // ostrel stream PLUGIN CAMERA [--endpoint E] [-n N] [-d S]...
void addReceiveCommand(
    CLI::App& app);                  // ostrel receive [--endpoint E] [-n N] [-d S] [--save DIR]...
void addCheckCommand(CLI::App& app); // ostrel check PLUGIN [CAMERA...] [--json] [-t S]...
#ifdef OSTREL_TOOL_RECORD
void addRecordCommand(CLI::App& app); // ostrel record PLUGIN CAMERA | --endpoint E -o FILE.h5...
#endif
#ifdef OSTREL_TOOL_VIEW
void addViewCommand(CLI::App& app); // ostrel view PLUGIN CAMERA | --endpoint E [--port P]...
#endif

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_COMMANDS_H
