// The operator page of the demo backend: plain HTML forms, no script.
#include <ctime>
#include <string>

#include "devbackend.h"

namespace kp::devbackend {

// Works in one pass, so the '&' of an entity it has just added is not escaped again. Both quote
// characters are covered, which makes the result fit for text and quoted attributes; UTF-8 letters
// pass through unchanged. Call it once per value, or "<" would end up displayed as "&lt;".
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Turns Unix milliseconds into this computer's local time, not the location's zone. Null, zero,
// negative and non-integer values become a dash. The result has no HTML special characters, so
// callers insert it unescaped.
std::string when(const Json& ms) {
  if (!ms.is_number_integer() || ms.get<int64_t>() <= 0) return "—";
  std::time_t t = static_cast<std::time_t>(ms.get<int64_t>() / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A missing or null key gives an empty string, text comes back without JSON quotes, and other
// values in JSON form: 40 becomes "40". Nothing is escaped here; that is left to the caller.
std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The leading space separates the attribute from the one it is appended to.
std::string checked(bool on) { return on ? " checked" : ""; }

// Monday comes first, so the index matches the number in hours_0 to hours_6.
const char* kDays[7] = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

// The second input selector catches text boxes written without a type and leaves checkboxes alone.
// The .wide rule needs !important because those selectors are more specific than a class.
const char* kStyle = R"(<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;max-width:72em;color:#222}
h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:3px 6px;text-align:left;vertical-align:top}
.note{color:#666}.err{color:#b00;font-weight:bold}pre{margin:0;font-size:12px;max-width:40em;white-space:pre-wrap}
input[type=text],input:not([type]){width:8em}.wide{width:22em!important}
</style>)";

}  // namespace

// Builds the page from the state in v and a plain-text notice, which may be empty. Lookups with []
// on a const object need the key to exist, so v must hold codes, devices, videos, config, releases
// and traffic even when they are empty. The playlist and the settings are separate forms:
// submitting one does not send edits made in the other.
std::string renderPage(const Json& v, const std::string& notice) {
  std::string h;
  h += "<!doctype html><html lang=ru><head><meta charset=utf-8><title>Демо-бэкенд Kovalendra</title>";
  h += kStyle;
  h += "</head><body><h1>Демо-бэкенд Kovalendra</h1>";
  h += "<p class=note>Инструмент разработки и демонстрации, не рабочий сервер. Адрес для плеера (<code>-server</code>): <code>" +
       htmlEscape(str(v, "api")) + "</code>; точка <b>" + htmlEscape(str(v, "location_code")) +
       "</b>. <a href=\"/\">Обновить</a> · <a href=\"/state.json\">state.json</a></p>";
  if (!notice.empty()) h += "<p class=err>" + htmlEscape(notice) + "</p>";
  // While this error is set, the last good settings stay in force.
  if (!str(v, "settings_error").empty())
    h += "<p class=err>" + htmlEscape(str(v, "settings_error")) + " — действуют прежние настройки</p>";

  // Pairing codes.
  h += "<h2>Коды сопряжения</h2>";
  if (v["codes"].empty()) {
    h += "<p class=note>Ни один плеер ещё не регистрировался.</p>";
  } else {
    h += "<table><tr><th>Код</th><th>Устройство</th><th>Впервые</th><th>Последний запрос</th><th></th></tr>";
    for (const auto& c : v["codes"]) {
      h += "<tr><td><b>" + htmlEscape(str(c, "code")) + "</b></td><td>" + htmlEscape(str(c, "device_id")) +
           "</td><td>" + when(c["first_seen_ms"]) + "</td><td>" + when(c["last_seen_ms"]) + "</td><td>";
      if (c.value("claimed", false)) {
        h += "привязан";
      } else {
        // Each unclaimed row has a form of its own with the code in a hidden field, so a button
        // claims just that code.
        h += "<form method=post action=/claim><input type=hidden name=code value=\"" + htmlEscape(str(c, "code")) +
             "\"><button>Привязать к точке</button></form>";
      }
      h += "</td></tr>";
    }
    h += "</table>";
  }

  // Devices and their last reports.
  h += "<h2>Устройства точки</h2>";
  if (v["devices"].empty()) {
    h += "<p class=note>Привязанных устройств нет.</p>";
  } else {
    h += "<table><tr><th>Код</th><th>Устройство</th><th>Привязано</th><th>Последний отчёт</th><th>Отчёт</th></tr>";
    for (const auto& d : v["devices"]) {
      // The report is whatever JSON the device sent, so its indented text is escaped like any
      // other value. A device that has not reported yet shows a dash.
      h += "<tr><td>" + htmlEscape(str(d, "code")) + "</td><td>" + htmlEscape(str(d, "device_id")) + "</td><td>" +
           when(d["claimed_ms"]) + "</td><td>" + when(d["report_ms"]) + "</td><td><pre>" +
           (d["report"].is_null() ? std::string("—") : htmlEscape(d["report"].dump(2))) + "</pre></td></tr>";
    }
    h += "</table>";
  }

  // Playlist.
  h += "<h2>Плейлист</h2><p class=note>Ролики лежат в папке <code>videos</code>; новый файл встаёт в конец. "
       "Окно показа — время точки ЧЧ:ММ; пустое — весь день.</p>";
  // One form spans all the rows, so a single save posts the whole playlist, and the id at the end
  // of each field name keeps the rows apart.
  h += "<form method=post action=/playlist><table><tr><th>В плейлисте</th><th>Порядок</th><th>Файл</th><th>Название</th>"
       "<th>С</th><th>До</th></tr>";
  for (const auto& vid : v["videos"]) {
    // The id goes into unquoted attributes, so it must be a plain number: 7 gives on_7 and
    // order_7.
    std::string id = str(vid, "id");
    // The hidden seen_ field is sent even when the checkbox is unticked. That lets the receiver
    // tell a video switched off from one that was not on the page at all.
    h += "<tr><td><input type=hidden name=seen_" + id + " value=1><input type=checkbox name=on_" + id +
         checked(vid.value("enabled", true)) + "></td><td><input name=order_" + id + " value=\"" +
         htmlEscape(str(vid, "order_index")) + "\" size=4></td><td>" + htmlEscape(str(vid, "file")) +
         (vid.value("present", false) ? "" : " <span class=err>нет файла</span>") + "</td><td><input class=wide name=label_" +
         id + " value=\"" + htmlEscape(str(vid, "label")) + "\"></td><td><input name=start_" + id + " value=\"" +
         htmlEscape(str(vid, "time_start")) + "\" placeholder=ЧЧ:ММ></td><td><input name=end_" + id + " value=\"" +
         htmlEscape(str(vid, "time_end")) + "\" placeholder=ЧЧ:ММ></td></tr>";
  }
  h += "</table><p><button>Сохранить плейлист</button></p></form>";

  // Settings of the point.
  const Json& c = v["config"];
  // Binds to a temporary copy, whose life the const reference extends to the end of the function.
  // Without an area it is null, and the is_object() tests below then choose the defaults.
  const Json& area = c.contains("area") ? c["area"] : Json();
  h += "<h2>Настройки точки</h2><form method=post action=/settings><table>";
  h += "<tr><th>Часовой пояс</th><td><input class=wide name=zone value=\"" + htmlEscape(str(c, "zone")) +
       "\" placeholder=Europe/Moscow> <span class=note>пусто — часы компьютера</span></td></tr>";
  // An unset volume leaves the box empty. The placeholder is only a hint and is not submitted, so
  // 100 does not get stored just by saving.
  h += "<tr><th>Громкость, %</th><td><input name=volume value=\"" + htmlEscape(str(c, "volume")) +
       "\" placeholder=100></td></tr>";
  h += "<tr><th>Без звука</th><td><label><input type=checkbox name=mute" + checked(c.value("mute", false)) +
       "> всегда</label>; ежедневно с <input name=mute_from value=\"" + htmlEscape(str(c, "mute_from")) +
       "\" placeholder=ЧЧ:ММ> до <input name=mute_to value=\"" + htmlEscape(str(c, "mute_to")) +
       "\" placeholder=ЧЧ:ММ></td></tr>";
  h += "<tr><th>Часы работы</th><td><label><input type=checkbox name=black_outside" +
       checked(c.value("black_outside", false)) +
       "> чёрный экран вне часов работы</label><br><span class=note>интервалы ЧЧ:ММ-ЧЧ:ММ через точку с запятой; "
       "конец раньше начала — после полуночи</span><table>";
  // Hours are shown only when the value is an array of exactly seven days; otherwise all seven
  // boxes stay blank. The key itself must exist, as it is read with [] on a const object.
  for (int d = 0; d < 7; ++d) {
    std::string text = c["hours"].is_array() && c["hours"].size() == 7 ? formatDayHours(c["hours"][d]) : "";
    h += "<tr><td>" + std::string(kDays[d]) + "</td><td><input class=wide name=hours_" + std::to_string(d) +
         " value=\"" + htmlEscape(text) + "\"></td></tr>";
  }
  h += "</table></td></tr>";
  // With no area set, the defaults fill the boxes, so ticking the checkbox alone posts a complete
  // 640 by 360 rectangle at 0,0. With an area, a key it lacks shows as blank and not as the
  // default. The result is already escaped.
  auto areaVal = [&](const char* k, const char* def) {
    return htmlEscape(area.is_object() ? str(area, k) : std::string(def));
  };
  std::string fit = area.is_object() ? str(area, "fit") : "contain";
  // The area boxes are posted whether or not this is ticked, so area_on is what says if the area
  // applies.
  h += "<tr><th>Область (LED)</th><td><label><input type=checkbox name=area_on" + checked(area.is_object()) +
       "> показывать только в области</label><br>x <input name=area_x size=5 value=\"" + areaVal("x", "0") +
       "\"> y <input name=area_y size=5 value=\"" + areaVal("y", "0") + "\"> ширина <input name=area_w size=5 value=\"" +
       areaVal("w", "640") + "\"> высота <input name=area_h size=5 value=\"" + areaVal("h", "360") +
       "\"> вписывание <select name=area_fit>";
  // An option without a value attribute submits its own text, so these words are what the settings
  // handler receives. If the stored fit is none of them, nothing is marked and the browser shows
  // the first.
  for (const char* f : {"contain", "crop", "stretch"})
    h += "<option" + std::string(fit == f ? " selected" : "") + ">" + f + "</option>";
  h += "</select></td></tr><tr><th>Монитор</th><td><input name=area_monitor size=3 value=\"" + areaVal("monitor", "0") +
       "\"> <span class=note>0 и 1 — основной; действует вместе с областью</span></td></tr>";
  // The version is shown as text only and is not posted back with the form.
  h += "</table><p><button>Сохранить настройки</button> <span class=note>версия настроек " +
       htmlEscape(str(c, "v")) + "</span></p></form>";

  // Releases.
  h += "<h2>Релизы</h2>";
  if (v["releases"].empty()) {
    h += "<p class=note>Папка <code>releases</code> пуста: плеер не найдёт обновлений.</p>";
  } else {
    h += "<table><tr><th>Канал</th><th>Манифест</th><th>Версия</th><th>Срочный</th></tr>";
    // The manifest address is joined from the backend's own address in v and the release's
    // manifest part, with nothing added between them.
    for (const auto& r : v["releases"])
      h += "<tr><td>" + htmlEscape(str(r, "channel")) + "</td><td><code>" + htmlEscape(str(v, "api")) +
           htmlEscape(str(r, "manifest")) + "</code></td><td>" + htmlEscape(str(r, "version")) + "</td><td>" +
           (r.value("urgent", false) ? "да" : "нет") + "</td></tr>";
    h += "</table>";
  }

  // Traffic since start.
  h += "<h2>Запросы с запуска</h2><table><tr><th>Запрос</th><th>Число</th><th>Байт ответа</th></tr>";
  // Keys are request names and go through escaping; the two counters are numbers, which str()
  // writes as digits.
  for (const auto& [k, t] : v["traffic"].items())
    h += "<tr><td>" + htmlEscape(k) + "</td><td>" + str(t, "requests") + "</td><td>" + str(t, "bytes") + "</td></tr>";
  h += "</table><p class=note>Запущен " + when(v["started_ms"]) + "</p></body></html>\n";
  return h;
}

}  // namespace kp::devbackend
