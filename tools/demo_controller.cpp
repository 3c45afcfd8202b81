// A controlling process for a real job: generates 3840 x 2160 RGBA frames of
// a moving pattern and writes them into the relay, which runs the encoder,
// in lock-step: each frame in one write, then its "!" awaited before the
// next frame is drawn.
//
//   demo_controller RELAY OUTPUT_FILE [FRAMES]
//
// Prints progress while it runs, then frames, acknowledgements (those
// awaited and any that came beyond them), throughput, the relay's exit code
// and what ffprobe says of the result. The encoder's own messages go to
// OUTPUT_FILE.log.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

// Passed to posix_spawnp so that the relay and ffprobe inherit this process's environment.
extern char** environ;

namespace {

const int Width = 3840;
const int Height = 2160;
// 3840 × 2160 × 4 = 33177600 bytes per frame.
const std::size_t FrameBytes = std::size_t{Width} * Height * 4;
const int FrameRate = 30;

// Diagonal colour bands that move with the frame number, and a bright
// square that crosses the picture.
void DrawFrame(std::vector<unsigned char>& frame, int number)
{
    for (int y = 0; y < Height; ++y) {
        unsigned char* row = frame.data() + std::size_t(y) * Width * 4;
        for (int x = 0; x < Width; ++x) {
            // The band value runs 0 to 511 and shifts 24 steps per frame. Folding it gives a
            // triangle wave, so a band value of 300 gives a red of 211.
            const int band = (x + y + number * 24) & 0x1FF;
            row[4 * x + 0] = static_cast<unsigned char>(band < 256 ? band : 511 - band);
            row[4 * x + 1] = static_cast<unsigned char>((y * 255) / Height);
            row[4 * x + 2] = static_cast<unsigned char>((x * 255) / Width);
            row[4 * x + 3] = 255;
        }
    }
    const int side = 240;
    // The square moves 64 pixels per frame and wraps modulo 3600. For example, frame 60 gives 3840
    // % 3600 = 240.
    const int left = (number * 64) % (Width - side);
    const int top = (Height - side) / 2;
    for (int y = top; y < top + side; ++y) {
        // Setting all four channels to 255 makes each row of the square opaque white.
        std::memset(frame.data() + (std::size_t(y) * Width + left) * 4, 255, std::size_t(side) * 4);
    }
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size)
{
    // write may take only part of the data, so the loop advances past what went through. EINTR is
    // retried. Any other error, such as EPIPE once the relay is gone, returns false.
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

pid_t Spawn(const std::vector<std::string>& command, int input, int output, int error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicated descriptors land on 0, 1 and 2 in the child without close-on-exec. The
    // O_CLOEXEC originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH. A failure to start is reported as -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// One acknowledgement: true once a "!" has come, false if the relay ended.
bool AwaitAcknowledgement(int acks)
{
    char ack = 0;
    ssize_t got = 0;
    // The loop retries only on EINTR. End of file, another error, or any byte other than '!' all
    // give false.
    while ((got = read(acks, &ack, 1)) < 0 && errno == EINTR) {
    }
    return got == 1 && ack == '!';
}

// What the relay writes after the input has ended: it should be nothing.
long CountRest(int acks)
{
    long rest = 0;
    char piece[4096];
    ssize_t got = 0;
    while ((got = read(acks, piece, sizeof piece)) > 0 || (got < 0 && errno == EINTR)) {
        // The clamp keeps the -1 of an interrupted read out of the count.
        rest += std::max<ssize_t>(got, 0);
    }
    return rest;
}

int ExitCodeOf(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: demo_controller RELAY OUTPUT_FILE [FRAMES]\n");
        return 2;
    }
    const std::string relay = argv[1];
    const std::string output = argv[2];
    // The default of 90 frames is three seconds at 30 frames/s. A non-numeric argument gives 0
    // frames.
    const int frames = argc > 3 ? std::atoi(argv[3]) : 90;
    // With SIGPIPE ignored, writing to a relay that has exited makes WriteAll return false instead
    // of killing this process.
    std::signal(SIGPIPE, SIG_IGN);

    int input[2];
    int acks[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(acks, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 1;
    }
    const int log = open((output + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string size = std::to_string(Width) + "x" + std::to_string(Height);
    const pid_t pid = Spawn({relay,
                             "-y",
                             "-hide_banner",
                             "-f",
                             "rawvideo",
                             "-pix_fmt",
                             "rgba",
                             "-s",
                             size,
                             "-r",
                             std::to_string(FrameRate),
                             "-i",
                             "-",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             output},
                            input[0], acks[1], log);
    // The parent must drop the child's ends. While acks[1] stays open here, reads on acks[0] never
    // see end of file, and CountRest would block for ever.
    close(input[0]);
    close(acks[1]);
    close(log);
    if (pid < 0) {
        std::fprintf(stderr, "could not start %s\n", relay.c_str());
        return 1;
    }

    std::vector<unsigned char> frame(FrameBytes);
    const auto start = std::chrono::steady_clock::now();
    double writing = 0;
    long acknowledged = 0;
    int sent = 0;
    for (; sent < frames; ++sent) {
        DrawFrame(frame, sent);
        const auto before = std::chrono::steady_clock::now();
        // On a failed write, sent counts only the frames written in full.
        if (!WriteAll(input[1], frame.data(), frame.size())) {
            std::fprintf(stderr, "\nthe relay stopped taking frames after %d\n", sent);
            break;
        }
        // Only the time spent blocked in write is counted, which grows while the relay is not
        // draining the pipe.
        writing += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        if (!AwaitAcknowledgement(acks[0])) {
            std::fprintf(stderr, "\nthe relay ended before acknowledging frame %d\n", sent + 1);
            // The frame was fully written, so it counts as sent even without its acknowledgement.
            ++sent;
            break;
        }
        ++acknowledged;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "\rframe %d/%d  acknowledgements %ld  %.1f frames/s ", sent + 1, frames, acknowledged,
                     (sent + 1) / elapsed);
    }
    // Closing the write end tells the relay the input is over. CountRest then drains the
    // acknowledgement pipe until the relay closes its side.
    close(input[1]);
    const long beyond = CountRest(acks[0]);
    const int code = ExitCodeOf(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // For example, 90 frames × 33177600 bytes = 2985.984 MB.
    const double megabytes = double(FrameBytes) * sent / 1e6;
    std::printf("\nframes sent:        %d of %dx%d RGBA (%.1f MB)\n", sent, Width, Height, megabytes);
    std::printf("acknowledgements:   %ld, one awaited per frame, and %ld beyond them\n", acknowledged + beyond, beyond);
    std::printf("throughput:         %.1f MB/s, %.2f frames/s (whole run, encoding included)\n", megabytes / seconds,
                sent / seconds);
    std::printf("time in writes:     %.2f s of %.2f s\n", writing, seconds);
    std::printf("relay exit code:    %d\n", code);
    std::printf("encoder log:        %s.log\n", output.c_str());
    std::printf("ffprobe says:\n");
    // Flushing keeps these lines ahead of ffprobe's output, which writes to the same standard
    // output.
    std::fflush(stdout);
    const pid_t probe = Spawn({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                               "stream=codec_name,width,height,pix_fmt,nb_read_frames:format=duration,size", "-of",
                               "default=noprint_wrappers=1", output},
                              0, 1, 2);
    const int probeCode = probe < 0 ? 1 : ExitCodeOf(probe);
    // A nonzero relay exit code wins. Otherwise ffprobe's code is returned, or 1 if ffprobe could
    // not start.
    return code != 0 ? code : probeCode;
}
