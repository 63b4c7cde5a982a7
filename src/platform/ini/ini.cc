/*
 * Parses a config file and the files it imports into one flat list of entries, then applies that
 * list to an option table, at start-up and again on re-reads. Parsing is kept apart from applying,
 * so a file that cannot be read or parsed to its end changes no option. LoadFile applies entries
 * in file order and ends the process on an error it may not tolerate, while Reread first reduces
 * them to the last entry per name, then logs problems and carries on. Both threads of
 * StartRereading end up in Reread, where a mutex lets one pass run at a time.
 */
#include "platform/ini/ini.h"

#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/convert/convert.h"

namespace platform::ini {
namespace {

namespace fs = std::filesystem;

// Deep enough for any sensible layout, small enough to stop a runaway chain.
constexpr int kMaxImportDepth = 16;

bool StartsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix is safe here: compare clips the length to what is there and
  // reports a difference.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsRemote(const std::string& path) {
  return StartsWith(path, "http://") || StartsWith(path, "https://");
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t begin = text.find_first_not_of(blanks);
  // Without this return, a blank line would make substr throw, because npos lies past the end. The
  // carriage return counts as a blank, so files with CRLF line ends parse alike.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Names only the command line or the environment should give.
bool IgnoredInFile(const std::string& name) { return name == "config" || name == "dumpflags"; }

// Recursive step behind ReadEntries: `depth` is 0 for the top file, and `stack` holds the
// canonical paths of the files open at this moment, outermost first. A failure returns at once,
// leaving `stack` unpopped and `entries` partly filled, so both are of use only after kNone.
ReadFailure ReadInto(const std::string& path, int depth, std::vector<std::string>& stack,
                     std::vector<Entry>* entries, std::string* message) {
  // Import targets arrive here too, so a remote import is refused by the same test as a remote top
  // file.
  if (IsRemote(path)) {
    *message = "cannot read config file " + path + ": http(s) addresses are not supported";
    return ReadFailure::kUnreadable;
  }
  std::ifstream in(path);
  if (!in) {
    *message = "cannot read config file " + path + ": " + std::strerror(errno);
    return ReadFailure::kUnreadable;
  }
  std::error_code ec;
  // Symbolic links and dot segments are resolved so that two spellings of one file compare equal
  // in the cycle check; if that fails, the path as given stands in.
  std::string canonical = fs::weakly_canonical(path, ec).string();
  if (ec) canonical = path;
  stack.push_back(canonical);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string origin = path + ":" + std::to_string(number);
    std::string text = Trim(line);
    // Must come before the comment test below, which would otherwise swallow the directive as a
    // "#" line.
    if (StartsWith(text, "#import ") || StartsWith(text, "#import\t")) {
      std::string target = Trim(text.substr(7));
      // The size test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (target.size() >= 2 && target.front() == '"' && target.back() == '"') {
        target = target.substr(1, target.size() - 2);
      }
      if (target.empty()) {
        *message = "empty #import in config file " + origin;
        return ReadFailure::kMalformed;
      }
      if (!IsRemote(target) && fs::path(target).is_relative()) {
        // With path "conf/main.ini", target "db.ini" becomes "conf/db.ini"; a path without a
        // directory leaves the target as it is.
        target = (fs::path(path).parent_path() / target).string();
      }
      std::string target_canonical = fs::weakly_canonical(target, ec).string();
      // Only files still open are compared, so importing one file twice in a row is allowed and
      // yields its entries twice. When the target could not be resolved the comparison is skipped,
      // and the depth limit still ends a loop.
      for (const auto& open : stack) {
        if (!ec && open == target_canonical) {
          *message = "import cycle in config file " + origin + ": " + target;
          return ReadFailure::kMalformed;
        }
      }
      // The top file has depth 0, so a chain may reach depth 16, which is 17 files; the next
      // import is refused.
      if (depth + 1 > kMaxImportDepth) {
        *message = "imports nested too deeply in config file " + origin;
        return ReadFailure::kMalformed;
      }
      ReadFailure failure = ReadInto(target, depth + 1, stack, entries, message);
      if (failure != ReadFailure::kNone) return failure;
      continue;
    }
    // Section headers are skipped, not remembered, so names from different sections share one
    // namespace.
    if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[') continue;
    // The first equals sign splits the line: "a = b=c" gives name "a" and value "b=c". An empty
    // value is accepted, an empty name is not.
    std::size_t eq = text.find('=');
    std::string name = eq == std::string::npos ? "" : Trim(text.substr(0, eq));
    if (name.empty()) {
      *message =
          "expected name = value in config file " + origin + ": " + platform::convert::Quote(text);
      return ReadFailure::kMalformed;
    }
    entries->push_back(Entry{name, Trim(text.substr(eq + 1)), origin});
  }
  // getline stops the loop at the end of the file and on a read error alike; this tells them
  // apart, so a truncated read is not taken for a complete file.
  if (in.bad()) {
    *message = "cannot read config file " + path + ": " + std::strerror(errno);
    return ReadFailure::kUnreadable;
  }
  stack.pop_back();
  return ReadFailure::kNone;
}

// Secrets (root-token) are masked: the dump often ends up in tickets and logs.
void Dump(const OptionTable& options, std::ostream& out) {
  options.VisitAll([&out](const std::string& name, const std::string& value) {
    out << name << " = " << ShownValue(name, value) << "\n";
  });
  out.flush();
}

}  // namespace

Io ProcessIo() {
  return Io{&std::cout, &std::cerr, [](int status) {
              std::cout.flush();
              std::exit(status);
            }};
}

// For "app.ini", a program path of "/opt/x/srv" gives "/opt/x/app.ini". A bare "srv" has no
// directory, so the name stays relative to the working directory. "../app.ini" counts as relative
// to the program, since only "./" is singled out.
std::string ResolveConfigPath(const std::string& config, const std::string& program_path) {
  if (config.empty() || IsRemote(config) || config[0] == '/' || StartsWith(config, "./")) {
    return config;
  }
  fs::path directory = fs::path(program_path).parent_path();
  if (directory.empty()) return config;
  return (directory / config).string();
}

ReadFailure ReadEntries(const std::string& path, std::vector<Entry>* entries,
                        std::string* message) {
  std::vector<std::string> stack;
  return ReadInto(path, 0, stack, entries, message);
}

bool LoadFile(OptionTable& options, const Settings& settings, const std::string& program_path,
              const Io& io) {
  const std::string config = settings.config();
  if (!config.empty()) {
    const std::string path = ResolveConfigPath(config, program_path);
    std::vector<Entry> entries;
    std::string message;
    ReadFailure failure = ReadEntries(path, &entries, &message);
    // An unreadable import also lands here, and then none of the entries are applied, not even
    // those read before it. Malformed content is fatal whatever this setting says.
    if (failure == ReadFailure::kUnreadable && settings.allow_missing_config()) {
      *io.err << message << "\n";
    } else if (failure != ReadFailure::kNone) {
      *io.err << message << "\n";
      io.exit(1);
      return false;
    } else {
      // Holds pointers into `entries`, which must not grow or be reordered while they are in use.
      std::vector<const Entry*> unknown;
      for (const auto& entry : entries) {
        if (IgnoredInFile(entry.name)) continue;
        if (!options.Has(entry.name)) {
          unknown.push_back(&entry);
          continue;
        }
        // SetValueOnly does not mark the option as set, so a name listed twice passes this test
        // twice and its later value wins.
        if (options.IsSet(entry.name)) continue;
        if (std::optional<std::string> err = options.SetValueOnly(entry.name, entry.value)) {
          *io.err << "invalid value " << platform::convert::Quote(entry.value) << " for flag "
                  << entry.name << " in config file " << entry.origin << ": " << *err << "\n";
          io.exit(1);
          return false;
        }
      }
      // Decided after the pass, so the file may itself allow unknown names.
      if (!unknown.empty() && !settings.allow_unknown_flags()) {
        *io.err << "unknown flag " << unknown[0]->name << " in config file " << unknown[0]->origin
                << "\n";
        io.exit(1);
        return false;
      }
    }
  }
  // Runs after the file is applied, so the dump shows the resulting values; it also runs when no
  // config file is named.
  if (settings.dumpflags()) {
    Dump(options, *io.out);
    io.exit(0);
    return false;
  }
  return true;
}

bool IsSecretOption(const std::string& name) { return name == "root-token"; }

std::string ShownValue(const std::string& name, const std::string& value) {
  // An empty secret is shown as empty, which lets a reader see that none is configured.
  if (IsSecretOption(name) && !value.empty()) return "******";
  return value;
}

std::vector<Change> Reread(OptionTable& options, const Settings& settings,
                           const std::string& program_path) {
  static std::mutex rereading;
  // Held from reading the file to the last store, so a slower pass cannot put older file contents
  // over newer ones.
  std::lock_guard lock(rereading);
  std::vector<Change> changes;
  const std::string config = settings.config();
  if (config.empty()) return changes;
  const std::string path = ResolveConfigPath(config, program_path);
  std::vector<Entry> entries;
  std::string message;
  // Start-up's tolerance for a missing file plays no part here: any read failure leaves the
  // current values alone.
  if (ReadEntries(path, &entries, &message) != ReadFailure::kNone) {
    LOG(ERROR) << "config re-read skipped: " << message;
    return changes;
  }
  // The last entry of a name wins, so a name listed twice does not flip.
  std::map<std::string, const Entry*> last;
  // Keeps the order of first appearance, which the map would lose by sorting. For a=1, b=2, a=3
  // the order is a, b and the value applied to a is 3.
  std::vector<std::string> order;
  for (const auto& entry : entries) {
    if (IgnoredInFile(entry.name)) continue;
    if (last.emplace(entry.name, &entry).second) {
      order.push_back(entry.name);
    } else {
      last[entry.name] = &entry;
    }
  }
  for (const auto& name : order) {
    const Entry& entry = *last[name];
    if (!options.Has(name)) {
      if (!settings.allow_unknown_flags()) {
        LOG(WARNING) << "config re-read: unknown flag " << name << " in " << entry.origin;
      }
      continue;
    }
    bool changed = false;
    // No separate IsSet test precedes this, as in LoadFile: other threads are running now, and an
    // option could become set between the test and the store.
    if (std::optional<std::string> err = options.SetValueOnlyIfUnset(name, entry.value, &changed)) {
      LOG(ERROR) << "config re-read: invalid value "
                 << platform::convert::Quote(ShownValue(name, entry.value)) << " for flag " << name
                 << " in " << entry.origin << ": " << *err << "; keeping the current value";
      continue;
    }
    if (changed) {
      // The text is read back from the table, so the log shows the value as the table renders it,
      // not as the file spells it.
      Change change{name, ShownValue(name, options.ValueText(name))};
      LOG(INFO) << "config re-read: " << change.name << " = " << change.shown;
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

void BlockHangupSignal() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGHUP);
  // Affects the calling thread only, and SIG_BLOCK adds to its mask without unblocking other
  // signals.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

void StartRereading(OptionTable& options, const Settings& settings,
                    const std::string& program_path) {
  // Without an earlier BlockHangupSignal at least this thread and its later
  // children stay unaffected; threads created before keep the default action.
  BlockHangupSignal();
  std::thread([&options, settings, program_path] {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGHUP);
    while (true) {
      int signal_number = 0;
      // sigwait needs the signal blocked in this thread, which inherits that from the call above.
      // Hangups arriving during a re-read merge into one pending signal, so a burst causes a
      // single further pass.
      if (sigwait(&mask, &signal_number) == 0 && signal_number == SIGHUP) {
        LOG(INFO) << "SIGHUP received: re-reading the config file";
        Reread(options, settings, program_path);
      }
    }
  }).detach();
  std::thread([&options, settings, program_path] {
    while (true) {
      // Asked again on each round, so a changed interval takes effect once the current sleep ends.
      // The sleep comes before the re-read, as start-up has its own load.
      std::chrono::nanoseconds interval = settings.update_interval();
      if (interval <= std::chrono::nanoseconds(0)) {
        // The interval may still be set later (environment, the file itself).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      std::this_thread::sleep_for(interval);
      Reread(options, settings, program_path);
    }
  }).detach();
}

}  // namespace platform::ini
