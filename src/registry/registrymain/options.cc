/*
 * Defines the server's own settings as globals and binds them to their option names, defaults and
 * help texts. RegisterAllOptions puts these and the other modules' options into the one
 * CommandLine() set, which has to happen before Initialise parses the arguments and then applies
 * the ini file and the environment. After that, start-up code such as Main and ServePlain reads
 * the values through Get(). A value read earlier may still be the default.
 */
#include "registry/file_server/options.h"

#include "common/utils/tls/tls_names.h"
#include "registry/log_server/log_server.h"
#include "registry/registrymain/ini_options.h"
#include "registry/registrymain/logging_options.h"
#include "registry/registrymain/registrymain.h"
#include "registry/registrymain/scrub_wiring.h"
#include "registry/storage_driver/storage_options.h"

namespace registrymain {

// Required: Main exits with status 1 when it is empty.
flag::Setting<std::string> listen_addr;
// When empty, no internal listener is started, so /metrics and the console, which are routed only
// there, are not served.
flag::Setting<std::string> internal_listen_addr;
// Matters only when ServePlain binds a socket itself; one passed by the service manager is adopted
// whatever this says.
flag::Setting<bool> take_over;
flag::Setting<bool> access_logs;
// ServePlain applies it only when positive, so zero or less leaves the server's own default in
// place. It is rounded up to whole milliseconds, so 1us becomes 1ms and not zero.
flag::Setting<flag::Duration> stall_timeout;
flag::Setting<std::string> log_server_addr;
// When set, Main needs a log server address and exits with status 1 if none is configured and the
// listen address has no port to derive it from.
flag::Setting<bool> enableCentralLogging;
flag::Setting<bool> rotateAtEndOfDay;
flag::Setting<bool> rotateAtMaxFileSize;
flag::Setting<std::int64_t> maxFileSize;
flag::Setting<std::int64_t> daysToKeepFiles;
flag::Setting<bool> useHttps;
// Main looks at it only under use-https; without that the internal listener speaks plain HTTP
// whatever the value here.
flag::Setting<bool> useHttpsForInternalCommunication;
flag::Setting<bool> skip_tls_verification;
flag::Setting<std::string> cert_file;
flag::Setting<std::string> key_file;
flag::Setting<std::vector<std::string>> cipherSuitNames;
flag::Setting<std::string> minTLSVersion;
flag::Setting<std::string> maxTLSVersion;
flag::Setting<bool> enableAuth;
flag::Setting<std::string> rootToken;
flag::Setting<std::string> caFile;
flag::Setting<std::string> oidcProviderUrl;
flag::Setting<std::string> oidcClientId;
flag::Setting<std::string> oidcUserNameClaim;
flag::Setting<std::string> oidcGroupsClaim;
// Main builds authorization only inside its enable-auth branch, so this setting alone adds nothing
// to the middleware chain.
flag::Setting<bool> enableAuthorization;

// The quoted names are what operators type, some with underscores and some with hyphens, so
// renaming one breaks existing command lines and configuration. The C++ variable names can differ
// freely, as maxFileSize does from max-log-size.
void RegisterOptions(flag::FlagSet& set) {
  // The raw string keeps its leading space, so it can be appended directly: "... will listen on
  // (format: "[address]:port")".
  const std::string address_format = R"( (format: "[address]:port"))";
  set.StringVar(&listen_addr, "listen_addr", "",
                "The address and/or port the registry will listen on" + address_format);
  set.StringVar(&internal_listen_addr, "internal_listen_addr", "",
                "The local address and/or port the registry will listen on" + address_format);
  set.BoolVar(&take_over, "take_over", false,
              "Bind listen_addr and internal_listen_addr beside a running registry on the same "
              "ports, to take over from it (a restart by hand); without it a port in use fails "
              "the start");
  set.BoolVar(&access_logs, "access_logs", false, "Enables registry access logs");
  set.DurationVar(&stall_timeout, "stall-timeout", std::chrono::minutes(5),
                  "Longest time a request body or a reply may make no progress before the "
                  "request ends and what it holds is freed (a stream reset, or the connection "
                  "closed)");
  set.StringVar(&log_server_addr, "log_server_addr", "",
                "The address and/or port the registry will send logs to");
  set.BoolVar(&enableCentralLogging, "enable-central-logging", false, "Enables central logging");
  set.BoolVar(&rotateAtEndOfDay, "rotate-log-files-end-of-day", false,
              "Rotate log files at the end of each day");
  set.BoolVar(&rotateAtMaxFileSize, "rotate-log-files-at-max-file-size", true,
              "Rotate log files when they reach the size specified in max-log-size");
  set.Int64Var(&maxFileSize, "max-log-size", 1024, "The maximum size for a log file in MB");
  set.Int64Var(&daysToKeepFiles, "keep-logs-for", 7, "The number of days to keep logs");
  set.BoolVar(&useHttps, "use-https", false,
              "Enable HTTPS/TLS protocol for the controller UI and API (requires server-cert & "
              "server-key)");
  set.BoolVar(&useHttpsForInternalCommunication, "use-https-internal", false,
              "Use https protocol for the internal_listen_addr address/port");
  set.BoolVar(&skip_tls_verification, "skip-tls-verification", false,
              "Don't verify the HTTPS/TLS certificates (for self-signed certs)");
  set.StringVar(&cert_file, "server-cert", "", "HTTPS/TLS certificate file in PEM format");
  set.StringVar(&key_file, "server-key", "",
                "HTTPS/TLS certificate private key file in PEM format");
  // The supported names are joined in at registration, so the help follows the list in tls_names
  // without an edit here.
  flag::StringListVar(&cipherSuitNames, "cipher-suites", "",
                      "A list of cipher suites to use for HTTPS/TLS. Supported Options: " +
                          utils::JoinStrings(utils::GetTLSCipherSuitesNames(), ", "));
  const std::string versions = utils::JoinStrings(utils::GetTLSVersions(), ", ");
  set.StringVar(&minTLSVersion, "min-tls-version", "",
                "The min tls version to use with HTTPS/TLS. Supported Options: " + versions);
  set.StringVar(&maxTLSVersion, "max-tls-version", "",
                "The max tls version to use with HTTPS/TLS. Supported Options: " + versions);
  set.BoolVar(&enableAuth, "enable-auth", false,
              "Enable Authentication (Root Token, Certificate, or SSO/OpenID)");
  set.StringVar(&rootToken, "root-token", "",
                "Sets the root token that will be used for accessing the Controller UI");
  set.StringVar(&caFile, "ca-cert", "",
                "(Certificate Authentication) The CA/root cert used to authenticate incoming "
                "requests/certs");
  set.StringVar(&oidcProviderUrl, "oidc-provider-url", "", "(OpenID/SSO) Provider url");
  set.StringVar(&oidcClientId, "oidc-client-id", "", "(OpenID/SSO) Client id");
  set.StringVar(&oidcUserNameClaim, "oidc-username-claim", "",
                "(OpenID/SSO) Claim key to use for user name, defaults to name");
  set.StringVar(&oidcGroupsClaim, "oidc-groups-claim", "groups",
                "(OpenID/SSO) Claim key to use for groups, defaults to groups");
  set.BoolVar(&enableAuthorization, "enable-authorization", false,
              "Enable Authorization for the registry");
}

// Everything goes into one set, so option names must be unique across all these modules. The
// settings objects passed along must outlive the set, as parsing writes into them later.
void RegisterAllOptions() {
  flag::FlagSet& set = flag::CommandLine();
  // Unqualified, so it is this namespace's function above; the storage, file and log modules have
  // functions of the same name, called below with their namespaces.
  RegisterOptions(set);
  RegisterScrubOptions(set);
  storage_driver::RegisterOptions(set);
  file_server::RegisterOptions(set);
  log_server::RegisterOptions(set);
  RegisterLoggingOptions(set, ProcessLoggingSettings());
  RegisterIniOptions(set, ProcessIniSettings());
}

}  // namespace registrymain
