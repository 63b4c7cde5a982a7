// Start-up of the server: its options, the initialisation of option values
// from the command line, the ini file and the environment, and `Main`, which
// wires every service onto the public and internal routers and serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/flag/flag.h"

namespace registrymain {

// Options of the start-up module (listen addresses, TLS, authentication,
// central logging).
extern flag::Setting<std::string> listen_addr;
extern flag::Setting<std::string> internal_listen_addr;
extern flag::Setting<bool> take_over;
extern flag::Setting<bool> access_logs;
// Longest time a request body or a reply may make no progress (both
// listeners; see ServerOptions::stall_timeout).
extern flag::Setting<flag::Duration> stall_timeout;
extern flag::Setting<std::string> log_server_addr;
extern flag::Setting<bool> enableCentralLogging;
extern flag::Setting<bool> rotateAtEndOfDay;
extern flag::Setting<bool> rotateAtMaxFileSize;
extern flag::Setting<std::int64_t> maxFileSize;
extern flag::Setting<std::int64_t> daysToKeepFiles;
extern flag::Setting<bool> useHttps;
extern flag::Setting<bool> useHttpsForInternalCommunication;
extern flag::Setting<bool> skip_tls_verification;
extern flag::Setting<std::string> cert_file;
extern flag::Setting<std::string> key_file;
extern flag::Setting<std::vector<std::string>> cipherSuitNames;
extern flag::Setting<std::string> minTLSVersion;
extern flag::Setting<std::string> maxTLSVersion;
extern flag::Setting<bool> enableAuth;
extern flag::Setting<std::string> rootToken;
extern flag::Setting<std::string> caFile;
extern flag::Setting<std::string> oidcProviderUrl;
extern flag::Setting<std::string> oidcClientId;
extern flag::Setting<std::string> oidcUserNameClaim;
extern flag::Setting<std::string> oidcGroupsClaim;
extern flag::Setting<bool> enableAuthorization;

// Registers the start-up module's options into `set`.
void RegisterOptions(flag::FlagSet& set);

// Registers the options of every module of the server into CommandLine().
void RegisterAllOptions();

// Gathers option values: command line, ini file, environment (prefix KIVO),
// then forces alsologtostderr and starts the levelled logger. Ends the
// process with status 1 on a malformed command line, a refused value, or an
// unusable ini file; with 0 after dumpflags.
void Initialise(int argc, char** argv);

// The address the log agent sends to: log_server_addr, else
// "http://localhost:" + the port of internal_listen_addr or listen_addr.
// Returns nothing when the chosen address has no port part.
std::optional<std::string> getLogServerAddress();

// Wires the server and serves; returns only after "-version" (exit status 0).
// Failures end the process (1 for configuration, 255 for fatal ones).
int Main(const std::string& version, const std::vector<std::string>& arguments);

}  // namespace registrymain
