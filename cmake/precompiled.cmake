# Precompiled headers: the standard library, Asio and Beast, JSON and fmt
# (and GoogleTest for the tests) are parsed once per target instead of once
# per compiler run. Parsing them was about half of a batch's compile time,
# and the system time of the memory it took as much again: a test batch took
# 10 s of wall time with them precompiled against 26 s without.
#
# The list holds what the sources include from these libraries, and the
# standard headers most files use; a header missing from it is only parsed
# as before. Every file of a target sees all of them, so a file that
# compiles here may miss an include of its own; the build without them
# (-DKP_PRECOMPILED_HEADERS=OFF) tells.
#
# The compiler cache serves precompiled headers and the objects built on
# them when it may ignore the headers' times (CMakeLists.txt sets that).
option(KP_PRECOMPILED_HEADERS "parse the common library headers once per target" ON)

set(KP_PRECOMPILED
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <random> <regex> <set>
  <sstream> <stop_token> <string> <string_view> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/connect.hpp> <boost/asio/detached.hpp>
  <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/read.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/signal_set.hpp> <boost/asio/steady_timer.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>)

function(kp_precompile target)
  if(KP_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${KP_PRECOMPILED} ${ARGN})
  endif()
endfunction()
