/*
 * Makes and inspects media for tests by two separate routes. One builds argument lists for ffmpeg
 * and ffprobe, runs them through run(), and turns the captured standard output into codec names,
 * sizes and frame hashes. The other assembles a Matroska file in memory from nested strings and
 * writes it without starting a process. The functions share no state, so tests can call them in
 * any order, but a file must be written before it is inspected.
 */
#include "platform/media/media_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/json/strict_json.h"

extern char** environ;

namespace tolvane::media::testing {
namespace {

// Used for the messages of run()'s exceptions. Arguments are not quoted, so one that contains a
// space looks like two.
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// One EBML element: its id bytes, an 8-byte size, the payload.
std::string element(std::uint32_t id, const std::string& payload) {
  // Leading zero bytes of the id are dropped: 0x4286 gives 0 at shifts 24 and 16, then the bytes
  // 42 and 86. The test looks at all remaining high bits, so a zero byte inside an id would be
  // kept.
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  // In an EBML size, a first byte of 0x01 announces seven more bytes. An 8-byte payload thus gets
  // 01, six zero bytes and 08. The fixed width spares choosing a size length.
  out.push_back(static_cast<char>(0x01));
  const std::uint64_t size = payload.size();
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  return out + payload;
}
// Big-endian and always eight bytes, which EBML allows because leading zeros do not change an
// unsigned value.
std::string unsignedValue(std::uint64_t value) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}
// Copies the bits of the double, so the number is stored as an 8-byte float and not rounded to an
// integer.
std::string floatValue(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return unsignedValue(bits);
}

}  // namespace

// The first argument names the program, so argv must not be empty. The child's error output is
// discarded; a failure shows only the command line.
std::string run(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it a standard
  // output without that flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end must be closed before reading, or read() would never report end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start: " + joined(argv));
  }
  std::string out;
  char buffer[65536];
  // The pipe is emptied before waiting for the child. In the other order, a child with more output
  // than the pipe holds would block while the parent waits for its exit.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal also counts as failed, since WIFEXITED is then false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + joined(argv));
  return out;
}

void writeClip(const std::filesystem::path& file, const ClipSpec& spec) {
  const std::string seconds = std::to_string(spec.seconds);
  // The pattern number wraps, so 5 selects "smptebars"; it must not be negative, because the
  // remainder would be too.
  const char* patterns[] = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc"};
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   std::string(patterns[spec.pattern % 4]) + "=size=" + std::to_string(spec.width) + "x" +
                                       std::to_string(spec.height) + ":rate=" + std::to_string(spec.fps) + ":duration=" + seconds};
  // ffmpeg applies options to the next file named, so this second input has to come before the
  // encoder options and the output.
  if (!spec.audio.empty()) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds});
  }
  argv.insert(argv.end(), {"-g", std::to_string(spec.keyFrameInterval), "-pix_fmt", "yuv420p"});
  if (spec.video == "vp9") argv.insert(argv.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k"});
  else argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0"});
  if (!spec.audio.empty()) {
    argv.insert(argv.end(), {"-c:a", spec.audio == "opus" ? "libopus" : "aac", "-ac", std::to_string(spec.audioChannels)});
  }
  // A rotated clip is encoded under a temporary name first: clip.mp4 goes through plain-clip.mp4,
  // whose extension keeps the container the same.
  const std::filesystem::path plain = spec.rotation == 0 ? file : file.parent_path() / ("plain-" + file.filename().string());
  argv.insert(argv.end(), {"-t", seconds, plain.string()});
  run(argv);
  // The tag receives the complement of the clockwise angle: 90 becomes (360 - 90) % 360 = 270, and
  // 180 stays 180.
  if (spec.rotation == 0) return;
  // The rotation is stated when the samples are copied into the container.
  run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
       "rotate=" + std::to_string((360 - spec.rotation) % 360), file.string()});
  std::filesystem::remove(plain);
}

Probed ffprobe(const std::filesystem::path& file) {
  // With -count_frames ffprobe decodes the streams, so nb_read_frames is a real count and not a
  // figure from the header.
  const std::string text = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,codec_name,width,height,nb_read_frames,channels:stream_side_data=rotation:"
                                "format=duration,format_name",
                                "-of", "json", file.string()});
  const json::Json document = json::parse(text);
  Probed probed;
  // ffprobe writes some numbers as JSON strings and others as numbers, so both are accepted; a
  // missing key yields 0.
  const auto number = [](const json::Json& j, const char* key) -> double {
    if (!j.contains(key)) return 0;
    return j[key].is_string() ? std::stod(j[key].get<std::string>()) : j[key].get<double>();
  };
  probed.durationSeconds = number(document["format"], "duration");
  probed.formatName = document["format"].value("format_name", std::string());
  for (const auto& stream : document["streams"]) {
    const std::string type = stream.value("codec_type", std::string());
    // An empty codec name doubles as the mark for "no video seen yet", so later video streams do
    // not overwrite the first.
    if (type == "video" && probed.videoCodec.empty()) {
      probed.videoCodec = stream.value("codec_name", std::string());
      probed.width = static_cast<std::int64_t>(number(stream, "width"));
      probed.height = static_cast<std::int64_t>(number(stream, "height"));
      probed.frames = static_cast<std::int64_t>(number(stream, "nb_read_frames"));
      if (stream.contains("side_data_list"))
        for (const auto& side : stream["side_data_list"])
          if (side.contains("rotation")) probed.rotation = static_cast<int>(number(side, "rotation"));
    } else if (type == "audio" && probed.audioCodec.empty()) {
      probed.audioCodec = stream.value("codec_name", std::string());
      probed.audioChannels = static_cast<int>(number(stream, "channels"));
    }
  }
  return probed;
}

std::vector<std::string> frameHashes(const std::filesystem::path& file) {
  const std::string text = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
  std::vector<std::string> hashes;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The hash is the last comma-separated field; lines starting with '#' are framemd5's header.
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    start = end + 1;
  }
  return hashes;
}

void writeMatroskaHeader(const std::filesystem::path& file, std::int64_t width, std::int64_t height, double seconds) {
  const std::string header = element(0x1A45DFA3, element(0x4286, unsignedValue(1)) + element(0x42F7, unsignedValue(1)) +
                                                      element(0x42F2, unsignedValue(4)) + element(0x42F3, unsignedValue(8)) +
                                                      element(0x4282, "matroska") + element(0x4287, unsignedValue(4)) +
                                                      element(0x4285, unsignedValue(2)));
  // The scale of 1,000,000 nanoseconds makes one tick a millisecond, so 2.5 seconds are stated as
  // 2500.0.
  const std::string info = element(0x1549A966, element(0x2AD7B1, unsignedValue(1'000'000)) +
                                                   element(0x4489, floatValue(seconds * 1000.0)) +
                                                   element(0x4D80, "tolvane-test") + element(0x5741, "tolvane-test"));
  // The sizes are not checked: a width of -1 would be stated as eight 0xFF bytes.
  const std::string video = element(0xE0, element(0xB0, unsignedValue(static_cast<std::uint64_t>(width))) +
                                               element(0xBA, unsignedValue(static_cast<std::uint64_t>(height))));
  const std::string track = element(0xAE, element(0xD7, unsignedValue(1)) + element(0x73C5, unsignedValue(1)) +
                                               element(0x83, unsignedValue(1)) + element(0x86, "V_MJPEG") + video);
  const std::string tracks = element(0x1654AE6B, track);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // An empty cluster ends the header for the reader; it holds no frame.
  const std::string cluster = element(0x1F43B675, element(0xE7, unsignedValue(0)));
  // A failed open leaves the stream in an error state, so the one check after the write catches it
  // too.
  out << header << element(0x18538067, info + tracks + cluster);
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tolvane::media::testing
