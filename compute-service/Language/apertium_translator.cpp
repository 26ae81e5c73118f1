#include "compute-service/Language/apertium_translator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "platform/unicode/unicode.h"

namespace tolvane::language {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the chain's programs may come from: the system's own folders, never
// the service's PATH.
constexpr const char* kProgramFolders[] = {"/usr/bin", "/bin"};
// The children's whole environment.
constexpr const char* kChildEnvironment[] = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", nullptr};
constexpr std::size_t kPieceBytes = 65'536;

[[noreturn]] void refuse(const std::string& why) { throw ApertiumError("apertium: " + why); }

bool isProgramNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

std::string resolveProgram(const std::string& name) {
  if (name.empty() || name.front() == '.' || !std::all_of(name.begin(), name.end(), isProgramNameChar))
    refuse("the mode names an unusable program");
  for (const char* folder : kProgramFolders) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  refuse("the program " + name + " is not installed");
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) posix::throwErrno(errno, "apertium pipe");
}

// The children of one run: killed and reaped unless they ended by themselves.
struct Children {
  std::vector<pid_t> pids;
  std::vector<int> statuses;
  ~Children() {
    for (std::size_t i = 0; i < pids.size(); ++i)
      if (pids[i] > 0) {
        ::kill(pids[i], SIGKILL);
        while (::waitpid(pids[i], nullptr, 0) < 0 && errno == EINTR) {}
      }
  }
  // Reaps every child by `until`; false when one is still running then.
  bool reap(const exec::Clock& clock, exec::MonotonicTime until) {
    statuses.assign(pids.size(), 0);
    for (;;) {
      bool running = false;
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (pids[i] <= 0) continue;
        int status = 0;
        const pid_t done = ::waitpid(pids[i], &status, WNOHANG);
        if (done == pids[i]) {
          statuses[i] = status;
          pids[i] = -pids[i];
        } else {
          running = true;
        }
      }
      if (!running) return true;
      if (clock.monotonicNow() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Joins texts for one run of a plain-text formatter: each text, then the
// marker. The formatters copy this control character as it is and read it as
// part of a word, so it ends any blank before it and no text reaches into the
// next. A text that holds the marker, NUL (which the deformatter drops while
// it still ends a blank) or ill-formed UTF-8 (dropped together with what
// follows) cannot be split out again, so it runs on its own.
constexpr char kTextMarker = '\x01';

bool joinable(std::string_view text) {
  return text.find(kTextMarker) == std::string_view::npos && text.find('\0') == std::string_view::npos &&
         unicode::isValidUtf8(text);
}

// The pieces between the markers of a formatter's output for `count` joined
// texts; what follows the last marker is the formatter's end of input.
std::vector<std::string_view> splitAtMarkers(std::string_view output, std::size_t count, std::string_view& end) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t marker = output.find(kTextMarker, from);
    if (marker == std::string_view::npos) refuse("the formatter lost a text");
    pieces.push_back(output.substr(from, marker - from));
    from = marker + 1;
  }
  end = output.substr(from);
  if (end.find(kTextMarker) != std::string_view::npos) refuse("the formatter wrote more texts than it read");
  return pieces;
}

// True when the character at `at` of a formatted stream is escaped (an odd
// run of backslashes before it).
bool escapedAt(std::string_view stream, std::size_t at) {
  std::size_t backslashes = 0;
  while (backslashes < at && stream[at - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// Where the blank that ends a formatted text starts: a bare space or a
// bracketed blank; npos when the text ends in anything else.
std::size_t trailingBlank(std::string_view formatted) {
  if (formatted.empty() || escapedAt(formatted, formatted.size() - 1)) return std::string_view::npos;
  if (formatted.back() == ' ') return formatted.size() - 1;
  if (formatted.back() != ']') return std::string_view::npos;
  for (std::size_t i = formatted.size() - 1; i-- > 0;)
    if (formatted[i] == '[' && !escapedAt(formatted, i)) return i;
  return std::string_view::npos;
}

// A text's formatting taken from the middle of a joined run, completed as the
// formatter ends its input: the end-of-input terminator goes before the
// trailing blank, unless a paragraph break already put it there.
std::string asFormattedAlone(std::string_view piece, std::string_view terminator) {
  const std::size_t blank = trailingBlank(piece);
  if (blank == std::string_view::npos) return std::string(piece).append(terminator);
  const std::string_view head = piece.substr(0, blank);
  if (head.ends_with(terminator)) return std::string(piece);
  return std::string(head).append(terminator).append(piece.substr(blank));
}

}  // namespace

std::vector<std::vector<std::string>> ApertiumTranslator::parseMode(std::string_view mode) {
  std::vector<std::vector<std::string>> stages(1);
  std::size_t i = 0;
  while (i < mode.size()) {
    const char c = mode[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '|') {
      if (stages.back().empty()) refuse("the mode has an empty stage");
      stages.emplace_back();
      ++i;
    } else if (c == '\'') {
      const std::size_t end = mode.find('\'', i + 1);
      if (end == std::string_view::npos) refuse("the mode has an unclosed quote");
      stages.back().emplace_back(mode.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '$') {
      // The two parameters the `apertium` command passes: the generator's
      // mode and the tagger's (empty for plain translation).
      if (i + 1 < mode.size() && mode[i + 1] == '1') {
        stages.back().emplace_back("-g");
      } else if (i + 1 >= mode.size() || mode[i + 1] != '2') {
        refuse("the mode uses an unknown parameter");
      }
      i += 2;
    } else {
      std::size_t end = i;
      while (end < mode.size() && std::string_view(" \t\r\n|'").find(mode[end]) == std::string_view::npos) ++end;
      const std::string_view word = mode.substr(i, end - i);
      if (word.find_first_of("\"\\`$;&<>(){}*?~#") != std::string_view::npos) refuse("the mode uses shell syntax");
      stages.back().emplace_back(word);
      i = end;
    }
    if (stages.size() > kMaxStages) refuse("the mode has too many stages");
  }
  if (stages.back().empty()) refuse("the mode has an empty stage");
  for (auto& stage : stages) stage.front() = resolveProgram(stage.front());
  return stages;
}

ApertiumTranslator ApertiumTranslator::load(const ApertiumPair& pair, const fs::path& modes, exec::Duration deadline,
                                            const exec::Clock& clock) {
  const fs::path file = modes / (pair.mode + ".mode");
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMaxModeBytes)
    refuse("the mode " + pair.mode + " is not installed");
  // The command renders the mode with its word-blank stages before it runs
  // it; the same renderer gives the same chain, with -z in its null-flush form.
  const std::string rendered = runPipeline({{resolveProgram("apertium-wblank-mode"), "-z", file.string()}}, {},
                                           kMaxModeBytes * 2, deadline, [] {}, clock);
  std::vector<std::vector<std::string>> stages = parseMode(rendered);
  stages.insert(stages.begin(), std::vector<std::string>{resolveProgram("apertium-destxt")});
  stages.push_back({resolveProgram("apertium-retxt")});
  if (stages.size() > kMaxStages) refuse("the mode has too many stages");
  return ApertiumTranslator(std::move(stages), deadline, clock);
}

std::string ApertiumTranslator::translate(std::string_view text, std::size_t maxOutputBytes,
                                          const std::function<void()>& throwIfCancelled) const {
  return std::move(translateAll({std::string(text)}, maxOutputBytes, throwIfCancelled).front());
}

std::vector<std::string> ApertiumTranslator::throughOnce(const std::vector<std::string>& stage,
                                                         const std::vector<std::string>& in, const Completion& complete,
                                                         std::size_t maxOutputBytes,
                                                         const std::function<void()>& throwIfCancelled) const {
  const auto run = [&](std::string_view input) {
    return runPipeline({stage}, input, maxOutputBytes, deadline_, throwIfCancelled, *clock_);
  };
  std::vector<std::string> out(in.size());
  std::vector<std::size_t> joined;
  std::string input;
  for (std::size_t k = 0; k < in.size(); ++k) {
    if (!joinable(in[k])) {
      out[k] = run(in[k]);
      continue;
    }
    if (input.size() + in[k].size() + 1 > maxOutputBytes) refuse("the translation is too large");
    joined.push_back(k);
    input += in[k];
    input.push_back(kTextMarker);
  }
  if (joined.empty()) return out;
  const std::string output = run(input);
  std::string_view end;
  const std::vector<std::string_view> pieces = splitAtMarkers(output, joined.size(), end);
  for (std::size_t j = 0; j < joined.size(); ++j) out[joined[j]] = complete(pieces[j], end);
  return out;
}

std::vector<std::string> ApertiumTranslator::format(const std::vector<std::string>& texts, std::size_t maxOutputBytes,
                                                    const std::function<void()>& throwIfCancelled) const {
  // Each piece is completed with the terminator the run wrote at its end of input.
  const auto complete = [](std::string_view piece, std::string_view terminator) {
    if (terminator.empty()) refuse("the formatter wrote no end of input");
    return asFormattedAlone(piece, terminator);
  };
  return throughOnce(stages_.front(), texts, complete, maxOutputBytes, throwIfCancelled);
}

std::vector<std::string> ApertiumTranslator::translateAll(const std::vector<std::string>& texts,
                                                          std::size_t maxOutputBytes,
                                                          const std::function<void()>& throwIfCancelled) const {
  if (texts.empty()) return {};
  const std::vector<std::string> formatted = format(texts, maxOutputBytes, throwIfCancelled);

  // The chain: one run in null-flush mode, the formatted texts separated by
  // NUL (which the deformatter never writes), at which every stage ends its
  // sentence state and flushes, so no text's context reaches the next.
  std::string chainInput;
  for (const std::string& text : formatted) {
    if (chainInput.size() + text.size() + 1 > maxOutputBytes) refuse("the translation is too large");
    if (text.find('\0') != std::string::npos) refuse("the formatter wrote a NUL");
    chainInput += text;
    chainInput.push_back('\0');
  }
  const std::vector<std::vector<std::string>> chain(stages_.begin() + 1, stages_.end() - 1);
  const std::string chained = runPipeline(chain, chainInput, maxOutputBytes, deadline_, throwIfCancelled, *clock_);
  // One NUL ends each text's output; stages that flush at the end of their
  // input may add empty ones after the last.
  std::vector<std::string> translated;
  std::size_t from = 0;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::size_t end = chained.find('\0', from);
    if (end == std::string::npos) refuse("the chain lost a text");
    translated.push_back(chained.substr(from, end - from));
    from = end + 1;
  }
  if (chained.find_first_not_of('\0', from) != std::string::npos) refuse("the chain wrote more texts than it read");

  // The reformatter keeps nothing across the marker and adds nothing at its end.
  const auto complete = [](std::string_view piece, std::string_view end) {
    if (!end.empty()) refuse("the reformatter wrote past its last text");
    return std::string(piece);
  };
  return throughOnce(stages_.back(), translated, complete, maxOutputBytes, throwIfCancelled);
}

std::string runPipeline(const std::vector<std::vector<std::string>>& stages, std::string_view input,
                        std::size_t maxOutputBytes, exec::Duration deadline,
                        const std::function<void()>& throwIfCancelled, const exec::Clock& clock) {
  if (stages.empty() || stages.size() > ApertiumTranslator::kMaxStages) refuse("bad pipeline");
  const exec::MonotonicTime until = clock.monotonicNow() + deadline;

  // Our end of the input is a socket, so a chain that stops reading gives
  // EPIPE to send(MSG_NOSIGNAL) instead of SIGPIPE to the service.
  int inputPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) posix::throwErrno(errno, "apertium input");
  posix::UniqueFd feed(inputPair[0]);
  posix::UniqueFd nextInput(inputPair[1]);
  ::shutdown(nextInput.get(), SHUT_WR);
  ::shutdown(feed.get(), SHUT_RD);
  posix::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull) posix::throwErrno(errno, "/dev/null");

  Children children;
  posix::UniqueFd output;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    int link[2];
    if (::pipe2(link, O_CLOEXEC) != 0) posix::throwErrno(errno, "apertium pipe");
    posix::UniqueFd readEnd(link[0]);
    posix::UniqueFd writeEnd(link[1]);

    std::vector<char*> argv;
    for (const std::string& arg : stages[i]) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, nextInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), const_cast<char* const*>(kChildEnvironment));
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) refuse("could not start " + stages[i].front());
    children.pids.push_back(pid);
    nextInput = std::move(readEnd);
  }
  output = std::move(nextInput);
  devNull.reset();
  setNonBlocking(feed.get());
  setNonBlocking(output.get());

  std::string result;
  std::size_t written = 0;
  if (input.empty()) feed.reset();
  char piece[kPieceBytes];
  for (;;) {
    throwIfCancelled();
    const auto now = clock.monotonicNow();
    if (now >= until) refuse("the translation passed its deadline");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {feed.get(), POLLOUT, 0}};
    const nfds_t count = feed ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(std::clamp<long long>(left, 1, 100)));
    if (ready < 0 && errno != EINTR) posix::throwErrno(errno, "apertium poll");
    if (ready <= 0) continue;
    if (feed && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::size_t size = std::min(kPieceBytes, input.size() - written);
      const ssize_t n = ::send(feed.get(), input.data() + written, size, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) feed.reset();  // the chain stopped reading; its status says why
      if (written == input.size()) feed.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(output.get(), piece, sizeof piece);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) posix::throwErrno(errno, "apertium output");
      if (n == 0) break;
      if (result.size() + static_cast<std::size_t>(n) > maxOutputBytes) refuse("the translation is too large");
      result.append(piece, static_cast<std::size_t>(n));
    }
  }
  feed.reset();
  if (!children.reap(clock, until)) refuse("the translation passed its deadline");
  for (std::size_t i = 0; i < children.statuses.size(); ++i) {
    const int status = children.statuses[i];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      refuse(fs::path(stages[i].front()).filename().string() + " failed (status " + std::to_string(status) + ")");
  }
  return result;
}

}  // namespace tolvane::language
