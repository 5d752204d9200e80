/*
 * Starts a host program in a temporary directory and talks to it over two pipes, each frame being
 * a four-byte length in native byte order and then JSON text. A command goes out through send,
 * which cuts its text into envelopes; readMessage joins the envelopes that come back, and answerTo
 * picks one answer and queues the rest in m_others. control uses no envelope and takes the very
 * next frame as its reply, so no other output may be pending then. Closing the input pipe tells
 * the host to end.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace fwtest {

namespace fs = std::filesystem;

std::string ToJson(const Json::Value& value) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, value);
}

Json::Value FromJson(const std::string& text) {
    Json::CharReaderBuilder b;
    // Strict mode also refuses text after the value and repeated keys. Empty text fails too, so
    // control throws when readFrame met the end of output.
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error("not JSON: " + errors + " in " + text.substr(0, 200));
    return value;
}

Json::Value Array(std::initializer_list<Json::Value> items) {
    Json::Value a(Json::arrayValue);
    for (const auto& item : items) a.append(item);
    return a;
}

Json::Value Ref(int spawn, int object) {
    Json::Value ref(Json::objectValue);
    ref["$type"] = "ref";
    ref["data"] = Array({spawn, object});
    return ref;
}

Json::Value ByValue(const Json::Value& data) {
    Json::Value value(Json::objectValue);
    value["$type"] = "json";
    value["data"] = data;
    return value;
}

namespace {
// A link where the file system allows one: the sanitizer build's module is large, and tests
// start many hosts.
void PlaceFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
}
}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& origins, const std::string& module,
                         const std::vector<std::string>& launcher, bool captureErrors) {
    char pattern[] = "/tmp/fwhost-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    m_dir = pattern;
    // A constructor that throws gets no destructor call, so the directory has to be removed here.
    try {
        PlaceFile(FIREWYRM_HOST_PATH, m_dir + "/TesmarBrowserPluginHost");
        PlaceFile(module, m_dir + "/npTesmarBrowserPlugin.so");
        {
            // The inner scope closes the file, so its lines are on disk before the host starts.
            std::ofstream file(m_dir + "/TesmarBrowserPluginHost.origins");
            for (const auto& origin : origins) file << origin << "\n";
        }
        fs::create_directories(m_dir + "/root");
        // mkdtemp makes the directory for its owner alone; another user could not even enter it.
        if (!launcher.empty())
            fs::permissions(m_dir, fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
        // This changes the test's own environment, which the host copies at its start. A later
        // HostProcess overwrites the value without touching hosts already running.
        setenv("TESMAR_PLATFORM_ROOT", (m_dir + "/root").c_str(), 1);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        throw;
    }
    int in[2], out[2];
    // Without close-on-exec, a host started later would inherit the write end of this one's input,
    // and closing ours would no longer end it. The dup2 copies at 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string errors = m_dir + "/stderr";
    if (captureErrors)
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    // The working directory is the host's, as the browser starts it.
    posix_spawn_file_actions_addchdir_np(&actions, m_dir.c_str());
    std::string exe = m_dir + "/TesmarBrowserPluginHost";
    std::string arg = "chrome-extension://test/";
    std::vector<std::string> command = launcher;
    command.push_back(exe);
    command.push_back(arg);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // The first word is looked up in PATH, so a launcher can be a bare name. argv points into the
    // strings of command, which must not change before this call.
    int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While a copy of this end stayed open here, readFrame could never see the end of output.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
    m_in = in[1];
    m_out = out[0];
    // Writing to a host that is gone then fails in sendBytes with an exception instead of killing
    // the test program.
    signal(SIGPIPE, SIG_IGN);
}

HostProcess::~HostProcess() {
    // A test that called wait itself has left -1 here and judges the status on its own.
    if (m_pid > 0) {
        // Sanitizer reports and leaks show in the exit status.
        int status = wait();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ADD_FAILURE() << "the host ended with status " << status;
    }
    // Closed only after the host has ended, so its last writes still find a reader.
    if (m_out >= 0) close(m_out);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

std::string HostProcess::errorOutput() const {
    std::ifstream in(m_dir + "/stderr", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void HostProcess::sendBytes(const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left) {
        ssize_t n = write(m_in, p, left);
        if (n <= 0) throw std::runtime_error("write to host failed");
        // A pipe may take only part of the bytes; the rest goes in the next round.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void HostProcess::sendFrame(const std::string& json) {
    // "{}" becomes the length 2 and two bytes, six in all; an empty text is sent as a bare length
    // of zero.
    uint32_t length = static_cast<uint32_t>(json.size());
    sendBytes(std::string(reinterpret_cast<const char*>(&length), 4) + json);
}

namespace {
// Guards against a host that never answers: the test fails instead of hanging.
constexpr int kPatienceMs = 60000;

bool ReadExactly(int fd, char* buffer, size_t length) {
    while (length) {
        pollfd p{fd, POLLIN, 0};
        // The patience starts anew with each read, so it limits silence and not the time for a
        // whole frame. A closed pipe also wakes poll, and read then returns 0.
        if (poll(&p, 1, kPatienceMs) <= 0) throw std::runtime_error("no output from the host");
        ssize_t n = read(fd, buffer, length);
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

std::string HostProcess::readFrame() {
    uint32_t length = 0;
    if (!ReadExactly(m_out, reinterpret_cast<char*>(&length), 4)) return {};
    std::string frame(length, '\0');
    if (!ReadExactly(m_out, &frame[0], length)) throw std::runtime_error("truncated frame");
    return frame;
}

Json::Value HostProcess::control(const Json::Value& request) {
    sendFrame(ToJson(request));
    return FromJson(readFrame());
}

std::vector<std::string> HostProcess::Envelopes(uint32_t cmdId, bool isResponse,
                                                const Json::Value& body, size_t pieceSize) {
    std::string text = ToJson(body);
    std::vector<std::string> pieces;
    // A size of zero means one piece holding everything.
    if (!pieceSize) pieceSize = text.size() + 1;
    // Between characters, as the page client splits: each piece is UTF-8 of its own.
    for (size_t i = 0; i < text.size() || pieces.empty();) {
        // With a limit of 5 and a two-byte character at offsets 4 and 5, end starts at 5, finds a
        // continuation byte and drops to 4, so the character opens the next piece whole. Stopping
        // at i + 1 leaves a byte in each piece and keeps the loop moving.
        size_t end = std::min(text.size(), i + pieceSize);
        while (end < text.size() && end > i + 1 &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        pieces.push_back(text.substr(i, end - i));
        i = end;
    }
    std::vector<std::string> frames;
    for (size_t k = 0; k < pieces.size(); ++k) {
        Json::Value env(Json::objectValue);
        env["cmdId"] = cmdId;
        env["type"] = isResponse ? "resp" : "cmd";
        env["colonyId"] = 0;
        env["c"] = static_cast<Json::UInt>(pieces.size());
        env["n"] = static_cast<Json::UInt>(k + 1);
        // The piece is JSON text inside a JSON string, so it is escaped again and the frame can be
        // well over pieceSize.
        env["msg"] = pieces[k];
        frames.push_back(ToJson(env));
    }
    return frames;
}

void HostProcess::send(uint32_t cmdId, bool isResponse, const Json::Value& body, size_t pieceSize) {
    for (const std::string& frame : Envelopes(cmdId, isResponse, body, pieceSize)) sendFrame(frame);
}

Message HostProcess::readMessage() {
    std::map<std::pair<bool, uint32_t>, std::pair<Message, std::string>> partial;
    for (;;) {
        std::string frame = readFrame();
        if (frame.empty()) throw std::runtime_error("the host closed its output");
        Json::Value env = FromJson(frame);
        if (!env.isMember("cmdId")) throw std::runtime_error("not an envelope: " + frame);
        // Both sides number their own commands, so a command and an answer may share a cmdId; the
        // direction keeps them apart.
        auto key = std::make_pair(env["type"].asString() == "resp", env["cmdId"].asUInt());
        auto& entry = partial[key];
        entry.first.cmdId = key.second;
        entry.first.isResponse = key.first;
        entry.first.pieces++;
        entry.first.largestFrame = std::max(entry.first.largestFrame, frame.size());
        if (env["n"].asUInt() != entry.first.pieces)
            throw std::runtime_error("pieces out of order: " + frame.substr(0, 200));
        entry.second += env["msg"].asString();
        if (env["n"].asUInt() == env["c"].asUInt()) {
            Message m = entry.first;
            m.body = FromJson(entry.second);
            return m;
        }
    }
}

Message HostProcess::answerTo(uint32_t cmdId) {
    // The answer may have been read already, while waiting for another one.
    for (auto it = m_others.begin(); it != m_others.end(); ++it) {
        if (it->isResponse && it->cmdId == cmdId) {
            Message m = *it;
            m_others.erase(it);
            return m;
        }
    }
    for (;;) {
        Message m = readMessage();
        if (m.isResponse && m.cmdId == cmdId) return m;
        m_others.push_back(m);
    }
}

int HostProcess::start(const std::string& origin, const std::string& mimetype) {
    Json::Value create(Json::objectValue);
    create["cmd"] = "create";
    create["mimetype"] = mimetype;
    create["origin"] = origin;
    Json::Value created = control(create);
    if (created["status"] != "success") throw std::runtime_error("create: " + ToJson(created));
    // This uses up cmdId 1, so callers number their own commands from 2.
    Message m = call(1, Array({"New", mimetype, Json::Value(Json::objectValue)}));
    if (m.body[0] != "success") throw std::runtime_error("New: " + ToJson(m.body));
    return m.body[1].asInt();
}

void HostProcess::closeInput() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
}

int HostProcess::wait() {
    // The result is the raw waitpid status, to be read with WIFEXITED, or -1 if the host had to be
    // killed or was already waited for.
    closeInput();
    int status = -1;
    // A host that does not end at the end of its input fails the test instead of hanging it.
    for (int waited = 0; m_pid > 0; waited += 10) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        if (waited > kPatienceMs) {
            kill(m_pid, SIGKILL);
            // Collects the killed process, so no zombie stays behind.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        usleep(10000);
    }
    return status;
}

}  // namespace fwtest
