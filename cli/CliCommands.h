#pragma once
// The commands behind runCliCommand; each returns the exit code.

#include "core/CFSObject.h"
#include "utils/CliArgs.h"
#include "utils/StringUtil.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace qs::cli {

int ls(CliArgs& args);
int stat(CliArgs& args);
int du(CliArgs& args);
int df();
int mkdir(CliArgs& args);
// ren and rm refuse the folders the account rests on (its root, the devices folder, a computer's
// folder, the sync root and the trash): "Can't remove <path>: it is a special folder of the
// account", exit code 1. ren without a new name prints its usage line and changes nothing.
int ren(CliArgs& args);
int rm(CliArgs& args);
int hash(const CliArgs& args);
// The next line of standard input without its line end: where a secret is given out of other
// users' sight of the command line.
std::string inputLine();
int encpwd(const CliArgs& args);
int getdeviceinfo();
int cp(CliArgs& args);
// Uploads a local file or folder tree into the cloud folder (created when missing).
int upload(const Path& localPath, const Path& cloudPath);
// The transfer of one cloud link; 2 when the start-up or the sign-in failed.
int handleCloudfs(const std::string& link, const Path& localPath, const std::string& reentrantToken);
int selftest();
int sharedLink(const std::string& path, std::string password);
int scanAllBackups();

// The trunk path that a cloud path argument (already normalised) names, each name spelt as an
// upload spells it (CFSObject::childTrunkPath: "a:b" is found as "a(colon)b"): every command
// finds a name by the same rule.
Path cloudTrunkPath(const std::string& normalizedPath);
// A name or path as a terminal and a script reading lines and tab-separated columns should get
// it (utils/StringUtil.h): a backslash as \\, tab, line end and carriage return as \t, \n and \r,
// every other control character (C0, DEL and the C1 range U+0080-U+009F) and every byte outside
// well-formed UTF-8 as \xHH per byte. printf '%b' reads it back.
using util::shownName;
// "qsfs://" and the trunk path (shownName): how a message names a cloud object.
std::string shownCloudPath(const Path& trunkPath);
// Refuses a new object's name that holds a control character (shownName lists them): such a
// name can't be typed, listed or shown as it is.
void refuseControlCharacters(const std::string& name, const Path& objectPath, const char* verb);
// "Object not found: qsfs://<path>".
std::runtime_error objectNotFound(const Path& trunkPath);
// Refuses with "Can't <verb> <path>: <folder> is a special folder of the account ..." when the
// new object would stand directly in the account's root (a file), in its devices folder or
// anywhere in its trash: rm and ren would refuse to touch it there, and listings hide it.
void refuseSpecialPlace(const Path& newObjectPath, bool isFile, const char* verb);
// The address of the cloud service, for messages that name where a request went.
std::string serviceAddress();

// Refuses with "<path> exists and is a file" when the cloud path or one of its folders is a
// file, so that no folder is made beside it; with archiveLast a file at the path itself is
// archived instead.
void refuseFileInTheWay(const Path& cloudPath, bool archiveLast);

// The object's nine status lines ("Cloud path" ... "Size in svc db") on batchOutputSignal.
void publishObjectStatus(const CFSObject& object);

// A failed cloud command: its text on standard error, exit code 1.
int reportFailure(const std::exception& error);
// The same, logged at level ERROR first under the command's name.
int reportLoggedFailure(const char* command, const std::exception& error);

} // namespace qs::cli
