#include "devbackend.h"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/url.h"

namespace kp::devbackend {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::Reply;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool readText(const fs::path& p, std::string* out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return !f.bad();
}

// Writes a temporary file beside the target and renames it into place, so a
// reader never sees half a file.
bool writeAtomic(const fs::path& p, const std::string& text, bool privateFile) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    f.flush();
    if (!f) return false;
  }
  std::error_code ec;
  if (privateFile) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(tmp, p, ec);
  return !ec;
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

// A path piece as the demo's links write it; a malformed escape stays as it is.
std::string decodedPiece(std::string_view s) { return kp::percentDecode(s).value_or(std::string(s)); }

// A file name that stays inside its folder: no separators, no dot names.
bool plainName(const std::string& n) {
  return !n.empty() && n[0] != '.' && n.find('/') == std::string::npos && n.find('\\') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

bool servedVideo(const fs::directory_entry& e) {
  if (!e.is_regular_file()) return false;
  std::string n = e.path().filename().string();
  auto ends = [&](const char* suf) {
    std::string s(suf);
    return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0;
  };
  return plainName(n) && !ends(".part") && !ends(".tmp");
}

std::string isoTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json defaultConfig() {
  return Json{{"v", 1},          {"zone", ""},     {"volume", nullptr},        {"mute", false},
              {"mute_from", nullptr}, {"mute_to", nullptr}, {"black_outside", false}, {"hours", nullptr},
              {"area", nullptr}};
}

Json videoJson(const Video& v) {
  return Json{{"file", v.file},
              {"id", v.id},
              {"label", v.label},
              {"order_index", v.orderIndex},
              {"time_start", v.timeStart},
              {"time_end", v.timeEnd},
              {"enabled", v.enabled}};
}

Json settingsJson(const Settings& s) {
  Json videos = Json::array();
  for (const auto& v : s.videos) videos.push_back(videoJson(v));
  return Json{{"location_code", s.location}, {"timezone", s.timezone}, {"config", s.config}, {"videos", videos}};
}

// A time of day "H:MM" or "HH:MM", or empty.
bool validTimeOrEmpty(const std::string& s) { return s.empty() || parseHM(s) >= 0; }

// Checks a settings object and puts its members into the order the player
// writes them. nullopt with *err when a value is out of bounds.
std::optional<Json> normaliseConfig(const Json& in, int64_t v, std::string* err) {
  if (!in.is_object()) {
    *err = "настройки должны быть объектом JSON";
    return std::nullopt;
  }
  Json out = defaultConfig();
  out["v"] = v;
  auto get = [&](const char* k) -> const Json* {
    auto it = in.find(k);
    return it == in.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto z = get("zone")) {
    static const std::regex zoneRe("^[A-Za-z0-9_+\\-/]{0,64}$");
    if (!z->is_string() || !std::regex_match(z->get<std::string>(), zoneRe)) {
      *err = "часовой пояс: ожидается имя вида Europe/Moscow";
      return std::nullopt;
    }
    out["zone"] = *z;
  }
  if (auto vol = get("volume")) {
    if (!vol->is_number_integer() || vol->get<int64_t>() < 0 || vol->get<int64_t>() > 100) {
      *err = "громкость: целое число от 0 до 100";
      return std::nullopt;
    }
    out["volume"] = *vol;
  }
  for (const char* k : {"mute", "black_outside"}) {
    if (auto b = get(k)) {
      if (!b->is_boolean()) {
        *err = std::string(k) + ": ожидается true или false";
        return std::nullopt;
      }
      out[k] = *b;
    }
  }
  for (const char* k : {"mute_from", "mute_to"}) {
    if (auto t = get(k)) {
      if (!t->is_string() || parseHM(t->get<std::string>()) < 0) {
        *err = std::string(k) + ": время ЧЧ:ММ";
        return std::nullopt;
      }
      out[k] = *t;
    }
  }
  if (auto h = get("hours")) {
    bool ok = h->is_array() && h->size() == 7;
    for (size_t d = 0; ok && d < h->size(); ++d) {
      const Json& day = (*h)[d];
      ok = day.is_array();
      for (size_t i = 0; ok && i < day.size(); ++i) {
        const Json& iv = day[i];
        ok = iv.is_array() && iv.size() == 2 && iv[0].is_number_integer() && iv[1].is_number_integer() &&
             iv[0].get<int64_t>() >= 0 && iv[0].get<int64_t>() <= 1440 && iv[1].get<int64_t>() > iv[0].get<int64_t>() &&
             iv[1].get<int64_t>() <= 2880;
      }
    }
    if (!ok) {
      *err = "часы работы: семь дней (с понедельника), у каждого список интервалов [от, до] в минутах";
      return std::nullopt;
    }
    out["hours"] = *h;
  }
  if (auto a = get("area")) {
    auto num = [&](const char* k, int64_t lo, int64_t hi, int64_t* val) {
      auto it = a->find(k);
      if (it == a->end() || !it->is_number_integer()) return false;
      *val = it->get<int64_t>();
      return *val >= lo && *val <= hi;
    };
    int64_t x = 0, y = 0, w = 0, hh = 0, mon = 0;
    bool ok = a->is_object() && num("x", 0, 100000, &x) && num("y", 0, 100000, &y) && num("w", 16, 7680, &w) &&
              num("h", 16, 4320, &hh);
    if (ok && a->contains("monitor")) ok = num("monitor", 0, 16, &mon);
    std::string fit = "contain";
    if (ok && a->contains("fit")) {
      ok = (*a)["fit"].is_string();
      if (ok) fit = (*a)["fit"].get<std::string>();
      ok = ok && (fit == "contain" || fit == "crop" || fit == "stretch");
    }
    if (!ok) {
      *err = "область: x, y от 0; ширина 16–7680; высота 16–4320; монитор 0–16; вписывание contain, crop или stretch";
      return std::nullopt;
    }
    out["area"] = Json{{"x", x}, {"y", y}, {"w", w}, {"h", hh}, {"fit", fit}, {"monitor", mon}};
  }
  return out;
}

// settings.json into Settings; nullopt with *err when it is not usable.
std::optional<Settings> parseSettings(const std::string& text, const std::string& fallbackLocation, std::string* err) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = "settings.json: не JSON-объект";
    return std::nullopt;
  }
  Settings s;
  s.location = j.value("location_code", fallbackLocation);
  if (s.location.empty() || !plainName(s.location)) {
    *err = "settings.json: location_code пуст или содержит / \\";
    return std::nullopt;
  }
  if (j.contains("timezone") && j["timezone"].is_string()) s.timezone = j["timezone"];
  Json cfg = j.contains("config") && !j["config"].is_null() ? j["config"] : defaultConfig();
  int64_t v = cfg.is_object() && cfg.contains("v") && cfg["v"].is_number_integer() ? cfg["v"].get<int64_t>() : 1;
  auto norm = normaliseConfig(cfg, v, err);
  if (!norm) {
    *err = "settings.json: " + *err;
    return std::nullopt;
  }
  s.config = *norm;
  if (j.contains("videos")) {
    if (!j["videos"].is_array()) {
      *err = "settings.json: videos должен быть списком";
      return std::nullopt;
    }
    for (const auto& e : j["videos"]) {
      if (!e.is_object() || !e.contains("file") || !e["file"].is_string() || !plainName(e["file"])) {
        *err = "settings.json: у ролика нет имени файла (file)";
        return std::nullopt;
      }
      Video v;
      try {
        v.file = e["file"];
        v.id = e.value("id", int64_t{0});
        v.label = e.value("label", std::string());
        v.orderIndex = e.value("order_index", 0);
        v.timeStart = e.value("time_start", std::string());
        v.timeEnd = e.value("time_end", std::string());
        v.enabled = e.value("enabled", true);
      } catch (const Json::exception& ex) {
        *err = "settings.json: ролик " + v.file + ": " + ex.what();
        return std::nullopt;
      }
      if (!validTimeOrEmpty(v.timeStart) || !validTimeOrEmpty(v.timeEnd)) {
        *err = "settings.json: ролик " + v.file + ": время ЧЧ:ММ";
        return std::nullopt;
      }
      s.videos.push_back(std::move(v));
    }
  }
  return s;
}

std::string endpointOf(const std::string& path) {
  if (path == "/api/pairing/register") return "pairing_register";
  if (path.rfind("/api/pairing/status/", 0) == 0) return "pairing_status";
  if (path.rfind("/api/playlist/", 0) == 0) return "playlist";
  if (path == "/api/device/report") return "device_report";
  if (path.rfind("/media/", 0) == 0) return "media";
  if (path.rfind("/player/", 0) == 0) return "releases";
  return "other";
}

}  // namespace

int parseHM(const std::string& text) {
  static const std::regex re("^\\s*(\\d{1,2}):(\\d{2})\\s*$");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return -1;
  int h = std::stoi(m[1]), mi = std::stoi(m[2]);
  if (h > 24 || mi > 59 || (h == 24 && mi != 0)) return -1;
  return h * 60 + mi;
}

std::optional<Json> parseDayHours(const std::string& text, std::string* err) {
  Json day = Json::array();
  std::string t = text;
  std::replace(t.begin(), t.end(), ',', ';');
  std::stringstream ss(t);
  std::string part;
  while (std::getline(ss, part, ';')) {
    auto first = part.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    auto dash = part.find('-');
    int from = dash == std::string::npos ? -1 : parseHM(part.substr(0, dash));
    int to = dash == std::string::npos ? -1 : parseHM(part.substr(dash + 1));
    if (from < 0 || to < 0 || from >= 1440) {
      *err = "интервал «" + part + "»: ожидается ЧЧ:ММ-ЧЧ:ММ";
      return std::nullopt;
    }
    if (to <= from) to += 1440;  // runs past midnight
    day.push_back(Json::array({from, to}));
  }
  return day;
}

std::string formatDayHours(const Json& day) {
  auto hm = [](int64_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(m / 60), static_cast<int>(m % 60));
    return std::string(buf);
  };
  std::string out;
  if (!day.is_array()) return out;
  for (const auto& iv : day) {
    if (!iv.is_array() || iv.size() != 2) continue;
    int64_t from = iv[0].get<int64_t>(), to = iv[1].get<int64_t>();
    if (!out.empty()) out += "; ";
    out += hm(from) + "-" + hm(to > 1440 ? to - 1440 : to);
  }
  return out;
}

DevBackend::DevBackend(const Options& opts) : opts_(opts) {}

DevBackend::~DevBackend() {
  stop();
  if (requestLog_) std::fclose(requestLog_);
}

void DevBackend::stop() {
  if (op_) op_->stop();
  if (api_) api_->stop();
}

void DevBackend::logLine(const std::string& line) {
  if (opts_.quiet) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  std::fprintf(stderr, "%s devbackend: %s\n", buf, line.c_str());
}

Result<std::unique_ptr<DevBackend>> DevBackend::start(const Options& opts) {
  if (opts.dir.empty()) return Error{"no folder given"};
  std::error_code ec;
  fs::create_directories(fs::path(opts.dir) / "videos", ec);
  if (!ec) fs::create_directories(fs::path(opts.dir) / "releases", ec);
  if (ec) return Error{"cannot create " + opts.dir + ": " + ec.message()};
  gcry_check_version(nullptr);
  std::unique_ptr<DevBackend> b(new DevBackend(opts));
  b->startedMs_ = nowMs();
  {
    std::lock_guard<std::mutex> lk(b->mu_);
    b->settings_.location = opts.location;
    b->settings_.config = defaultConfig();
    Settings s = b->refreshSettingsLocked();
    if (!b->settingsError_.empty()) return Error{b->settingsError_};
    if (!fs::exists(fs::path(opts.dir) / "settings.json")) {
      if (auto st = b->saveSettingsLocked(s); !st) return st.error();
    }
  }
  try {
    b->api_ = std::make_unique<testing::FakeBackend>(opts.apiPort);
    b->op_ = std::make_unique<testing::FakeBackend>(opts.operatorPort);
  } catch (const std::exception& e) {
    return Error{std::string("cannot listen on 127.0.0.1: ") + e.what()};
  }
  if (auto st = b->loadState(); !st) return st.error();
  if (!opts.requestLog.empty()) {
    b->requestLog_ = std::fopen(opts.requestLog.c_str(), "a");
    if (!b->requestLog_) return Error{"cannot open " + opts.requestLog + ": " + std::strerror(errno)};
  }

  DevBackend* self = b.get();
  auto& api = *b->api_;
  api.setRecording(false);
  b->op_->setRecording(false);
  api.setPlaylistSource([self](const std::string& loc) { return self->playlistReply(loc); });
  api.setObserver([self](const RecordedRequest& req, const Reply& r) { self->recordTraffic(req, r); });
  api.on("POST", "/api/pairing/register", [self](const RecordedRequest& req) -> std::optional<Reply> {
    auto form = testing::parseForm(req.body);
    const std::string code = form["pairing_code"];
    if (code.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lk(self->mu_);
    int64_t now = nowMs();
    auto it = std::find_if(self->registrations_.begin(), self->registrations_.end(),
                           [&](const Registration& r) { return r.code == code; });
    if (it == self->registrations_.end()) {
      self->registrations_.push_back({code, form["device_id"], now, now});
      self->logLine("код " + code + " зарегистрирован (устройство " + form["device_id"] + ")");
    } else {
      it->deviceId = form["device_id"];
      it->lastSeenMs = now;
    }
    if (self->opts_.autoClaim) {
      std::string err;
      self->claimLocked(code, &err);
    }
    self->saveStateLocked();
    return std::nullopt;
  });
  api.onPrefix("GET", "/api/pairing/status/", [self](const RecordedRequest& req) -> std::optional<Reply> {
    std::string code = decodedPiece(req.path.substr(std::string("/api/pairing/status/").size()));
    std::lock_guard<std::mutex> lk(self->mu_);
    for (auto& r : self->registrations_)
      if (r.code == code) r.lastSeenMs = nowMs();
    return std::nullopt;
  });
  api.on("POST", "/api/device/report", [self](const RecordedRequest& req) -> std::optional<Reply> {
    auto key = req.header("x-api-key");
    if (!key) return std::nullopt;
    std::lock_guard<std::mutex> lk(self->mu_);
    for (auto& d : self->devices_) {
      if (d.token != *key) continue;
      Json body = Json::parse(req.body, nullptr, false);
      d.report = body.is_discarded() ? Json(req.body) : body;
      d.reportMs = nowMs();
      self->saveStateLocked();
    }
    return std::nullopt;
  });
  api.onPrefix("", "/media/", [self](const RecordedRequest& req) -> std::optional<Reply> {
    if (req.method != "GET" && req.method != "HEAD") return Reply::text(405, "method not allowed");
    auto key = req.header("x-api-key");
    if (!key || !self->api_->knowsToken(*key)) return Reply::text(401, "unauthorized");
    std::string name = decodedPiece(req.path.substr(7));
    std::string data;
    if (!plainName(name) || !readText(fs::path(self->opts_.dir) / "videos" / name, &data))
      return Reply::text(404, "not found");
    return testing::serveBytes(data, req);
  });
  api.onPrefix("", "/player/", [self](const RecordedRequest& req) -> std::optional<Reply> {
    if (req.method != "GET" && req.method != "HEAD") return Reply::text(405, "method not allowed");
    fs::path p = fs::path(self->opts_.dir) / "releases";
    std::string rest = req.path.substr(8);
    std::stringstream ss(rest);
    std::string seg;
    while (std::getline(ss, seg, '/')) {
      seg = decodedPiece(seg);
      if (!plainName(seg)) return Reply::text(404, "not found");
      p /= seg;
    }
    std::string data;
    if (!fs::is_regular_file(p) || !readText(p, &data)) return Reply::text(404, "not found");
    if (p.extension() == ".json") {
      Reply r = Reply::json(std::move(data));
      r.headers.push_back({"Cache-Control", "no-store"});
      return r;
    }
    Reply r = testing::serveBytes(data, req);
    for (auto& [k, v] : r.headers)
      if (k == "Content-Type") v = "application/octet-stream";
    return r;
  });
  b->op_->onPrefix("", "/", [self](const RecordedRequest& req) -> std::optional<Reply> {
    return self->operatorRequest(req);
  });
  b->logLine("протокол: " + b->apiURL() + "  страница оператора: " + b->operatorURL() + "  папка: " + opts.dir);
  return b;
}

Status DevBackend::loadState() {
  std::string text;
  fs::path p = fs::path(opts_.dir) / "state.json";
  if (!fs::exists(p)) return {};
  if (!readText(p, &text)) return Error{"cannot read " + p.string()};
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error{p.string() + ": not a JSON object"};
  std::lock_guard<std::mutex> lk(mu_);
  try {
    for (const auto& r : j.value("registrations", Json::array()))
      registrations_.push_back({r.at("code"), r.value("device_id", ""), r.value("first_seen_ms", int64_t{0}),
                                r.value("last_seen_ms", int64_t{0})});
    for (const auto& d : j.value("devices", Json::array())) {
      Device dev{d.at("code"), d.value("device_id", ""), d.at("token"), d.value("claimed_ms", int64_t{0}),
                 d.value("report_ms", int64_t{0}), d.value("report", Json())};
      api_->claim(dev.code, settings_.location, dev.token);
      devices_.push_back(std::move(dev));
    }
  } catch (const Json::exception& e) {
    return Error{p.string() + ": " + e.what()};
  }
  return {};
}

void DevBackend::saveStateLocked() {
  Json regs = Json::array();
  for (const auto& r : registrations_)
    regs.push_back({{"code", r.code}, {"device_id", r.deviceId}, {"first_seen_ms", r.firstSeenMs},
                    {"last_seen_ms", r.lastSeenMs}});
  Json devs = Json::array();
  for (const auto& d : devices_)
    devs.push_back({{"code", d.code}, {"device_id", d.deviceId}, {"token", d.token}, {"claimed_ms", d.claimedMs},
                    {"report_ms", d.reportMs}, {"report", d.report}});
  Json j{{"registrations", regs}, {"devices", devs}};
  if (!writeAtomic(fs::path(opts_.dir) / "state.json", j.dump(2) + "\n", true))
    logLine("state.json не записан");
}

Settings DevBackend::refreshSettingsLocked() {
  fs::path p = fs::path(opts_.dir) / "settings.json";
  std::string text;
  if (readText(p, &text)) {
    std::string err;
    if (auto s = parseSettings(text, opts_.location, &err)) {
      settings_ = std::move(*s);
      settingsError_.clear();
    } else if (err != settingsError_) {
      settingsError_ = err;
      logLine(err + " — действуют прежние настройки");
    }
  }
  haveSettings_ = true;
  // Clips put into the folder join the playlist at its end.
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(opts_.dir) / "videos", ec))
    if (servedVideo(e)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  bool added = false;
  for (const auto& f : files) {
    bool known = std::any_of(settings_.videos.begin(), settings_.videos.end(),
                             [&](const Video& v) { return v.file == f; });
    if (known) continue;
    Video v;
    v.file = f;
    v.label = fs::path(f).stem().string();
    for (const auto& o : settings_.videos) {
      v.id = std::max(v.id, o.id);
      v.orderIndex = std::max(v.orderIndex, o.orderIndex);
    }
    v.id += 1;
    v.orderIndex += 1;
    settings_.videos.push_back(v);
    added = true;
  }
  if (added && settingsError_.empty()) (void)saveSettingsLocked(settings_);
  return settings_;
}

Status DevBackend::saveSettingsLocked(const Settings& s) {
  if (!writeAtomic(fs::path(opts_.dir) / "settings.json", settingsJson(s).dump(2) + "\n", false))
    return Error{"settings.json не записан"};
  settings_ = s;
  return {};
}

std::string DevBackend::fileHashLocked(const std::string& name) {
  fs::path p = fs::path(opts_.dir) / "videos" / name;
  std::error_code ec;
  int64_t size = static_cast<int64_t>(fs::file_size(p, ec));
  if (ec) return "";
  int64_t mtime = fs::last_write_time(p, ec).time_since_epoch().count();
  auto& h = hashes_[name];
  if (h.size == size && h.mtime == mtime) return h.sha256;
  std::string data;
  if (!readText(p, &data)) return "";
  unsigned char out[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, out, data.data(), data.size());
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : out) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  h = {size, mtime, hex};
  return hex;
}

std::string DevBackend::playlistReply(const std::string& location) {
  std::lock_guard<std::mutex> lk(mu_);
  Settings s = refreshSettingsLocked();
  Json videos = Json::array();
  if (location == s.location) {
    std::vector<Video> list;
    for (const auto& v : s.videos)
      if (v.enabled && fs::is_regular_file(fs::path(opts_.dir) / "videos" / v.file)) list.push_back(v);
    std::stable_sort(list.begin(), list.end(), [](const Video& a, const Video& b) {
      return a.orderIndex != b.orderIndex ? a.orderIndex < b.orderIndex : a.id < b.id;
    });
    for (const auto& v : list)
      videos.push_back({{"id", v.id},
                        {"filename", v.file},
                        {"label", v.label},
                        {"file_hash", fileHashLocked(v.file)},
                        {"order_index", v.orderIndex},
                        {"time_start", v.timeStart},
                        {"time_end", v.timeEnd},
                        {"url", "/media/" + kp::percentEncode(v.file)}});
  }
  int64_t now = nowMs();
  Json reply{{"location_code", location}, {"generated_at", isoTime(now)}, {"videos", videos},
             {"timezone", s.timezone},    {"server_time_ms", now},        {"config", s.config}};
  return reply.dump();
}

std::string DevBackend::claimLocked(const std::string& code, std::string* err) {
  for (const auto& d : devices_)
    if (d.code == code) return d.token;
  auto it = std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const Registration& r) { return r.code == code; });
  if (it == registrations_.end()) {
    *err = "код " + code + " не регистрировался";
    return "";
  }
  Device d{code, it->deviceId, randomHex(24), nowMs(), 0, Json()};
  api_->claim(code, settings_.location, d.token);
  devices_.push_back(d);
  logLine("код " + code + " привязан к точке " + settings_.location);
  return d.token;
}

Status DevBackend::claim(const std::string& code) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string err;
  if (claimLocked(code, &err).empty()) return Error{err};
  saveStateLocked();
  return {};
}

Status DevBackend::putConfig(const Json& config) {
  std::lock_guard<std::mutex> lk(mu_);
  Settings s = refreshSettingsLocked();
  if (!settingsError_.empty()) return Error{settingsError_};
  int64_t v = s.config.value("v", int64_t{0}) + 1;
  std::string err;
  auto norm = normaliseConfig(config, v, &err);
  if (!norm) return Error{err};
  s.config = *norm;
  s.timezone = (*norm)["zone"];
  if (auto st = saveSettingsLocked(s); !st) return st;
  logLine("настройки точки изменены: " + norm->dump());
  return {};
}

Status DevBackend::putPlaylist(const std::map<std::string, std::string>& form) {
  std::lock_guard<std::mutex> lk(mu_);
  Settings s = refreshSettingsLocked();
  if (!settingsError_.empty()) return Error{settingsError_};
  auto field = [&](const std::string& k) -> std::optional<std::string> {
    auto it = form.find(k);
    if (it == form.end()) return std::nullopt;
    return it->second;
  };
  for (auto& v : s.videos) {
    std::string id = std::to_string(v.id);
    if (!field("seen_" + id)) continue;  // not in the form: unchanged
    if (auto l = field("label_" + id)) v.label = *l;
    if (auto o = field("order_" + id)) {
      int n = 0;
      auto r = std::from_chars(o->data(), o->data() + o->size(), n);
      if (r.ec != std::errc() || r.ptr != o->data() + o->size()) return Error{"порядок ролика " + v.file + ": целое число"};
      v.orderIndex = n;
    }
    for (auto [key, dst] : {std::pair{"start_", &v.timeStart}, std::pair{"end_", &v.timeEnd}}) {
      if (auto t = field(key + id)) {
        if (!validTimeOrEmpty(*t)) return Error{"время ролика " + v.file + ": ЧЧ:ММ или пусто"};
        *dst = *t;
      }
    }
    v.enabled = field("on_" + id).has_value();
  }
  if (auto st = saveSettingsLocked(s); !st) return st;
  logLine("плейлист изменён");
  return {};
}

Settings DevBackend::settings() {
  std::lock_guard<std::mutex> lk(mu_);
  return refreshSettingsLocked();
}

void DevBackend::recordTraffic(const RecordedRequest& req, const Reply& r) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& t = traffic_[endpointOf(req.path)];
  t.requests += 1;
  t.bytes += req.method == "HEAD" ? 0 : static_cast<int64_t>(r.body.size());
  if (!requestLog_) return;
  // The request as the client sent it: request line, headers, blank line, body.
  int64_t in = static_cast<int64_t>(req.method.size() + 1 + req.target.size() + 11 + 2 + req.body.size());
  for (const auto& [k, v] : req.headers) in += static_cast<int64_t>(k.size() + 2 + v.size() + 2);
  int64_t out = static_cast<int64_t>(testing::replyHead(r).size());
  if (req.method != "HEAD" && !r.dropConnection) {
    int64_t body = static_cast<int64_t>(r.body.size());
    out += r.cutAfter >= 0 ? std::min(body, r.cutAfter) : body;
  }
  if (r.dropConnection) out = 0;
  std::fprintf(requestLog_, "%lld %s %s %d %lld %lld\n", static_cast<long long>(nowMs()), req.method.c_str(),
               req.path.c_str(), r.status, static_cast<long long>(in), static_cast<long long>(out));
  std::fflush(requestLog_);
}

Json DevBackend::view() {
  std::lock_guard<std::mutex> lk(mu_);
  Settings s = refreshSettingsLocked();
  Json videos = Json::array();
  for (const auto& v : s.videos) {
    Json j = videoJson(v);
    std::error_code ec;
    auto size = fs::file_size(fs::path(opts_.dir) / "videos" / v.file, ec);
    j["present"] = !ec;
    j["size"] = ec ? 0 : static_cast<int64_t>(size);
    videos.push_back(j);
  }
  Json codes = Json::array();
  for (const auto& r : registrations_) {
    bool claimed = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.code == r.code; });
    codes.push_back({{"code", r.code}, {"device_id", r.deviceId}, {"first_seen_ms", r.firstSeenMs},
                     {"last_seen_ms", r.lastSeenMs}, {"claimed", claimed}});
  }
  Json devices = Json::array();
  for (const auto& d : devices_)
    devices.push_back({{"code", d.code}, {"device_id", d.deviceId}, {"claimed_ms", d.claimedMs},
                       {"report_ms", d.reportMs}, {"report", d.report}});
  Json releases = Json::array();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(opts_.dir) / "releases", ec)) {
    std::string text;
    if (!e.is_directory() || !readText(e.path() / "version.json", &text)) continue;
    Json m = Json::parse(text, nullptr, false);
    std::string ch = e.path().filename().string();
    releases.push_back({{"channel", ch},
                        {"manifest", "/player/" + ch + "/version.json"},
                        {"version", m.is_object() ? m.value("version", "") : "(version.json не читается)"},
                        {"urgent", m.is_object() && m.value("urgent", false)}});
  }
  Json traffic = Json::object();
  for (const auto& [k, t] : traffic_) traffic[k] = {{"requests", t.requests}, {"bytes", t.bytes}};
  return Json{{"api", api_->url()},
              {"operator", op_->url()},
              {"location_code", s.location},
              {"timezone", s.timezone},
              {"settings_error", settingsError_},
              {"config", s.config},
              {"videos", videos},
              {"codes", codes},
              {"devices", devices},
              {"releases", releases},
              {"traffic", traffic},
              {"started_ms", startedMs_},
              {"now_ms", nowMs()}};
}

namespace {

// The settings form's fields into the settings object.
std::optional<Json> configFromForm(std::map<std::string, std::string> f, std::string* err) {
  auto trimmed = [&](const char* k) {
    std::string v = f[k];
    auto a = v.find_first_not_of(" \t");
    auto b = v.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
  };
  Json c = Json::object();
  c["zone"] = trimmed("zone");
  std::string vol = trimmed("volume");
  if (vol.empty()) {
    c["volume"] = nullptr;
  } else {
    int n = 0;
    auto r = std::from_chars(vol.data(), vol.data() + vol.size(), n);
    if (r.ec != std::errc() || r.ptr != vol.data() + vol.size()) {
      *err = "громкость: целое число от 0 до 100 или пусто";
      return std::nullopt;
    }
    c["volume"] = n;
  }
  c["mute"] = f.count("mute") > 0;
  for (const char* k : {"mute_from", "mute_to"}) {
    std::string t = trimmed(k);
    c[k] = t.empty() ? Json(nullptr) : Json(t);
  }
  c["black_outside"] = f.count("black_outside") > 0;
  Json hours = Json::array();
  bool anyHours = false;
  for (int d = 0; d < 7; ++d) {
    std::string text = f["hours_" + std::to_string(d)];
    auto day = parseDayHours(text, err);
    if (!day) {
      *err = "часы работы, день " + std::to_string(d + 1) + ": " + *err;
      return std::nullopt;
    }
    anyHours = anyHours || !day->empty();
    hours.push_back(*day);
  }
  c["hours"] = anyHours || c["black_outside"].get<bool>() ? hours : Json(nullptr);
  if (f.count("area_on")) {
    Json a = Json::object();
    for (const char* k : {"x", "y", "w", "h", "monitor"}) {
      std::string v = f[std::string("area_") + k];
      int n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
        *err = std::string("область: ") + k + " — целое число";
        return std::nullopt;
      }
      a[k] = n;
    }
    a["fit"] = f["area_fit"].empty() ? "contain" : f["area_fit"];
    c["area"] = a;
  } else {
    c["area"] = nullptr;
  }
  return c;
}

Reply seeOther() {
  Reply r;
  r.status = 303;
  r.headers.push_back({"Location", "/"});
  return r;
}

Reply errorPage(const std::string& msg) {
  Reply r;
  r.status = 400;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  r.body = "<!doctype html><meta charset=utf-8><title>Ошибка</title><p>" + htmlEscape(msg) +
           "</p><p>Ничего не изменено. <a href=\"/\">Назад</a></p>\n";
  return r;
}

}  // namespace

Reply DevBackend::operatorRequest(const RecordedRequest& req) {
  // Only this machine's browser, by its own address: a page from elsewhere
  // (another origin, or a name rebound to 127.0.0.1) gets nothing.
  std::string port = std::to_string(op_->port());
  std::string host = req.header("Host").value_or("");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return Reply::text(403, "forbidden host");
  if (req.method == "POST") {
    auto origin = req.header("Origin");
    if (origin && *origin != "http://" + host) return Reply::text(403, "forbidden origin");
  }
  if (req.method == "GET" && req.path == "/") {
    Reply r;
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    r.headers.push_back({"Cache-Control", "no-store"});
    r.body = renderPage(view(), "");
    return r;
  }
  if (req.method == "GET" && req.path == "/state.json") {
    Reply r = Reply::json(view().dump(2));
    r.headers.push_back({"Cache-Control", "no-store"});
    return r;
  }
  if (req.method == "POST" && req.path == "/claim") {
    auto form = testing::parseForm(req.body);
    if (auto st = claim(form["code"]); !st) return errorPage(st.message());
    return seeOther();
  }
  if (req.method == "POST" && req.path == "/settings") {
    std::string err;
    auto cfg = configFromForm(testing::parseForm(req.body), &err);
    if (!cfg) return errorPage(err);
    if (auto st = putConfig(*cfg); !st) return errorPage(st.message());
    return seeOther();
  }
  if (req.method == "POST" && req.path == "/settings.json") {
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return Reply::text(400, "тело не JSON");
    if (auto st = putConfig(j); !st) return Reply::text(400, st.message());
    return Reply::json(settingsJson(settings()).dump(2));
  }
  if (req.method == "POST" && req.path == "/playlist") {
    if (auto st = putPlaylist(testing::parseForm(req.body)); !st) return errorPage(st.message());
    return seeOther();
  }
  return Reply::text(404, "not found");
}

}  // namespace kp::devbackend
