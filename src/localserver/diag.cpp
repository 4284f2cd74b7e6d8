/*
 * Builds the diagnostic JSON document and cuts log text into lines. handleDiag copies the shared
 * state under app.mu, releases the lock, and then fills one section after another through the
 * helpers, which ask the file system, the monitors and the browser processes. A section that can't
 * be read carries an error text or a null, and the rest of the document is still built. The device
 * token from the copied state goes to cacheFiles and logPart, which mask it in file names and log
 * lines through outside().
 */
#include "localserver/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "app/app.h"
#include "app/globals.h"
#include "base/buildinfo.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "display/window.h"
#include "platform/file_reader.h"
#include "platform/names.h"
#include "platform/os.h"
#include "platform/process_memory.h"
#include "platform/processes.h"
#include "platform/timefmt.h"
#include "remote/monitors.h"
#include "remote/remote_config.h"

namespace kp {

namespace {

// A default TimePoint stands for "has not happened yet" and gives an empty string instead of a
// date in 1970.
std::string dotted(TimePoint t) {
  return t == TimePoint{} ? std::string() : formatDotted(Clock::to_time_t(t));
}

// Text from outside (file names, log lines): valid UTF-8, and never the token.
std::string outside(std::string_view text, const std::string& token) {
  std::string s = sanitizeUtf8(text);
  // An empty token has to leave here: find("") matches at every position, so the loop below would
  // insert masks without end.
  if (token.empty()) return s;
  const std::string_view hidden = "•••";
  // The search resumes behind the inserted mask, so replaced text is not scanned again.
  for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + hidden.size()))
    s.replace(at, token.size(), hidden);
  return s;
}

std::string buildLine() {
  // Clang defines __GNUC__ as well, so it has to be tested first. With neither macro the name
  // stays empty.
  std::string compiler;
#if defined(__clang__)
  compiler = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  compiler = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
  return fmt::format("{}, {}, ключ обновлений {}", names::kUserAgentWord, compiler,
                     std::string_view(KP_RELEASE_KEY).empty() ? "не встроен" : "встроен");
}

// inPlaylist holds the local file names of the playlist. The total covers the listed files, so it
// is a partial sum when the list is truncated.
json::Value cacheFiles(const App& app, const std::set<std::string>& inPlaylist,
                       const std::string& token) {
  json::Value out = json::Value::object();
  json::Value list = json::Value::array();
  uint64_t total = 0;
  size_t count = 0;
  std::error_code ec;
  std::vector<std::pair<std::string, uint64_t>> files;
  for (std::filesystem::directory_iterator it(fsPath(app.videosDir()), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Every directory entry counts, folders included. Entry 1001 ends the loop and leaves count
    // above the bound, which is how "truncated" tells a cut list from a folder of exactly 1000.
    if (++count > kDiagFiles) break;
    // Errors of a single file have their own code; put into ec they would end the whole walk.
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    uint64_t size = it->file_size(fe);
    // A failed file_size returns the largest value of its type, which would ruin the total.
    if (fe) size = 0;
    files.emplace_back(pathUtf8(it->path().filename()), size);
  }
  // Directory order is unspecified; sorting by name keeps the list steady between requests.
  std::sort(files.begin(), files.end());
  for (const auto& [name, size] : files) {
    total += size;
    json::Value f = json::Value::object();
    f["name"] = outside(name, token);
    f["size"] = size;
    // The lookup takes the raw name, since the masked one might no longer match the playlist.
    f["in_playlist"] = inPlaylist.count(name) > 0;
    f["partial"] = endsWith(name, ".part");
    list.push_back(std::move(f));
  }
  out["list"] = std::move(list);
  out["total_bytes"] = total;
  out["truncated"] = count > kDiagFiles;
  out["error"] = ec ? ec.message() : std::string();
  return out;
}

// Reports the configured monitor number beside the one really chosen, as the two can differ.
// Numbers start at 1, and in_use stays 0 when no monitor was chosen.
json::Value monitorsPart(App& app) {
  int64_t wanted = wantedMonitor(app);
  std::vector<Monitor> monitors = listMonitors();
  auto used = monitorByNumber(monitors, wanted);
  json::Value list = json::Value::array();
  int64_t inUse = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    json::Value e = json::Value::object();
    e["number"] = static_cast<int64_t>(i + 1);
    e["w"] = m.W;
    e["h"] = m.H;
    e["x"] = m.X;
    e["y"] = m.Y;
    e["scale"] = m.scalePct();
    e["primary"] = m.Primary;
    list.push_back(std::move(e));
    // The choice is found again by comparing values; !inUse keeps the first match if two entries
    // are equal.
    if (used && !inUse && *used == m) inUse = static_cast<int64_t>(i + 1);
  }
  json::Value out = json::Value::object();
  out["list"] = std::move(list);
  out["wanted"] = wanted;
  out["in_use"] = inUse;
  return out;
}

// The role of a Chromium process from its command line ("renderer", "gpu-process"…).
std::string browserRole(const std::string& cmd) {
  size_t at = cmd.find("--type=");
  if (at == std::string::npos) return "основной";
  // 7 is the length of "--type=". From "--type=renderer --foo" this takes "renderer"; without a
  // following space it takes the rest of the line.
  size_t start = at + 7;
  size_t end = cmd.find(' ', start);
  return cmd.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

json::Value browserPart(const App& app) {
  json::Value out = json::Value::object();
  json::Value list = json::Value::array();
  uint64_t total = 0;
  auto pids = profileBrowsers(joinPath(app.dataDir, "browser"));
  if (pids) {
    for (int64_t pid : *pids) {
      json::Value p = json::Value::object();
      p["pid"] = pid;
      p["role"] = sanitizeUtf8(browserRole(os::processCommandLine(pid)));
      auto mem = os::processMemory(pid);
      // A process whose memory can't be read, perhaps because it has just ended, stays in the list
      // with null and adds nothing to the total.
      p["memory"] = mem ? json::Value(*mem) : json::Value(nullptr);
      if (mem) total += *mem;
      list.push_back(std::move(p));
    }
  }
  out["processes"] = std::move(list);
  out["memory_total"] = total;
  out["error"] = pids ? std::string() : pids.error().message;
  return out;
}

// An activity that has not been recorded becomes a JSON null.
json::Value entry(const std::optional<ActivityEntry>& e) {
  if (!e) return nullptr;
  json::Value v = json::Value::object();
  v["at"] = dotted(e->at);
  v["result"] = e->text;
  return v;
}

json::Value logPart(const App& app, const std::string& token) {
  json::Value out = json::Value::object();
  Result<os::FileReader> file = os::FileReader::open(joinPath(app.dataDir, "player.log"));
  json::Value lines = json::Value::array();
  if (!file) {
    out["lines"] = std::move(lines);
    out["error"] = file.error().is(ErrorKind::NotFound) ? std::string("журнала ещё нет")
                                                        : file.error().message;
    return out;
  }
  uint64_t size = file->size();
  // A log of 300000 bytes is read from 37856 on, a shorter one from 0.
  uint64_t from = size > kDiagLogBytes ? size - kDiagLogBytes : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full, the file ends or an
  // error comes.
  while (got < text.size()) {
    int64_t n = file->readAt(from + got, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // If the file shrank meanwhile, the unread rest of the buffer would show up as NUL characters.
  text.resize(got);
  // from == 0 says that the first line is whole; otherwise lastLines drops it.
  for (const std::string& l : lastLines(text, from == 0, kDiagLogLines))
    lines.push_back(outside(l, token));
  out["lines"] = std::move(lines);
  out["error"] = "";
  return out;
}

}  // namespace

std::vector<std::string> lastLines(std::string_view text, bool fromStart, size_t maxLines) {
  if (!fromStart) {
    // The first line began before what was read.
    size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Lines end in line feeds; the last one may lack it.
  size_t end = text.size();
  // Without this step the final line feed would yield an extra empty line.
  if (text[end - 1] == '\n') --end;
  // Walks backwards so that a long text costs no more than the lines wanted. For "a\nb\nc\n" and a
  // maximum of 2 it collects "c", then "b", and the reversal below restores the order.
  while (out.size() < maxLines) {
    // end is 0 when the text starts with a line feed; end - 1 would then wrap round and search the
    // whole text again.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(sanitizeUtf8(line));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string handleDiag(App& app) {
  State st;
  std::set<std::string> inPlaylist;
  size_t items = 0;
  bool online = false;
  TimePoint lastSync{};
  std::string lastError, progress, updateNote;
  {
    // Held for copying alone: the disk, process and monitor queries further down can be slow and
    // would block the other users of app.mu.
    std::lock_guard<std::mutex> lk(app.mu);
    st = app.state;
    if (app.items) {
      items = app.items->size();
      for (const Item& it : *app.items) inPlaylist.insert(it.local);
    }
    online = app.online;
    lastSync = app.lastSync;
    lastError = app.lastError;
    progress = app.progress;
    updateNote = app.updateNote;
  }
  // Taken from the copy, so masking uses the same token that "paired" is judged by.
  const std::string token = st.deviceToken;

  json::Value doc = json::Value::object();
  doc["now"] = dotted(Clock::now());
  doc["version"] = globals().version;
  doc["build"] = buildLine();
  doc["system"] = windowsVersion();

  json::Value data = json::Value::object();
  data["dir"] = sanitizeUtf8(app.dataDir);
  std::error_code ec;
  auto space = std::filesystem::space(fsPath(app.dataDir), ec);
  data["free_bytes"] =
      ec ? json::Value(nullptr) : json::Value(static_cast<uint64_t>(space.available));
  data["total_bytes"] =
      ec ? json::Value(nullptr) : json::Value(static_cast<uint64_t>(space.capacity));
  data["error"] = ec ? ec.message() : std::string();
  doc["data"] = std::move(data);

  json::Value binding = json::Value::object();
  binding["server"] = st.server;
  // Both parts are required; a token without a location code does not count as paired.
  binding["paired"] = !st.deviceToken.empty() && !st.locationCode.empty();
  binding["location_code"] = st.locationCode;
  binding["device_id"] = st.deviceID;
  binding["pairing_code"] = st.pairingCode;
  doc["binding"] = std::move(binding);

  json::Value cache = cacheFiles(app, inPlaylist, token);
  cache["playlist_items"] = static_cast<int64_t>(items);
  doc["cache"] = std::move(cache);

  Activity::Snapshot act = app.activity.snapshot();
  json::Value sync = json::Value::object();
  sync["last"] = dotted(lastSync);
  sync["online"] = online;
  sync["error"] = lastError;
  sync["progress"] = progress;
  doc["sync"] = std::move(sync);
  doc["report"] = entry(act.report);
  json::Value update = entry(act.updateCheck);
  // With no check recorded entry() gives null. An empty object takes its place, so "at" and
  // "result" are absent while the note and the address are still shown.
  if (update.is_null()) update = json::Value::object();
  update["note"] = updateNote;
  update["url"] = app.cfg.updateURL;
  doc["update"] = std::move(update);

  doc["monitors"] = monitorsPart(app);
  doc["black_now"] = blackNow(app, Clock::now());
  doc["screen_off_outside_hours"] = app.cfg.screenOffOutsideHours;
  doc["browser"] = browserPart(app);

  json::Value guards = json::Value::array();
  for (const ActivityEntry& g : act.guards) {
    json::Value e = json::Value::object();
    e["at"] = dotted(g.at);
    e["text"] = g.text;
    guards.push_back(std::move(e));
  }
  doc["guards"] = std::move(guards);
  doc["log"] = logPart(app, token);

  std::string out = json::dump(doc, -1);
  out.push_back('\n');
  return out;
}

}  // namespace kp
