/*
 * Keeps the proxy domain list current by downloading it in a detached coroutine and passing it to
 * the list module for installation. The gate tests TLS and the age of the cache file on the
 * caller's thread, then spawns a task that repeats a single attempt until one installs a list or
 * the attempts run out. Each attempt takes its generation snapshot before the request, so that a
 * list which arrives after the generations moved is refused instead of installed.
 */
#include "cloudflare/domain_refresh.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloudflare/domain_list.h"
#include "cloudflare/http_client.h"
#include "cloudflare/learned_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"

namespace zelpor::cf {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  // A cancelled wait comes back as an error code in the tuple, which is dropped: the pause then
  // just ends early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void set_domain_list_url_for_tests(std::string url) {
  learned_state().domain_list_url_override.set(std::move(url));
}

std::string domain_list_url() {
  std::string url = learned_state().domain_list_url_override.get();
  return url.empty() ? std::string(kDomainListUrl) : url;
}

asio::awaitable<bool> refresh_domain_list_attempt(const std::string& url) {
  if (!core::tls_enabled()) co_return false;
  const core::GenerationSnapshot snapshot = core::snapshot_generations();

  HttpHeaders headers;
  headers.emplace_back("User-Agent", std::string(kDomainListUserAgent));
  auto outcome = co_await list_http_client().get(url, std::move(headers));
  if (!outcome.ok()) {
    if (outcome.error().stage == HttpError::Stage::Request)
      core::log_debug(" CF: GitHub недоступен: {}", outcome.error().text);
    else
      core::log_debug(" CF: список доменов прочитать не удалось: {}", outcome.error().text);
    co_return false;
  }
  if (outcome->status != 200) {
    core::log_debug(" CF: GitHub вернул {}", outcome->status);
    co_return false;
  }

  const std::vector<std::string> parsed = parse_domain_list(core::decode_utf8_lossy(outcome->body));
  // A 200 answer with nothing but blank lines and "#" lines counts as a failed attempt and never
  // reaches the installation.
  if (parsed.empty()) co_return false;
  const std::vector<std::string> builtin = builtin_domain_list();
  // The downloaded entries come first and so keep their places when a built-in entry repeats one.
  const std::vector<std::string> merged = merge_domain_lists({&parsed, &builtin});
  co_return install_domain_list(snapshot, merged, parsed.size());
}

// The plan is taken by value because the spawned coroutine outlives its caller; the attempts
// borrow `plan.url` from this frame.
asio::awaitable<void> refresh_domain_list_task(DomainRefreshPlan plan) {
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    if (co_await refresh_domain_list_attempt(plan.url)) co_return;
    // The pause follows the last failure too: with the defaults the closing message comes after
    // three pauses, 30 s in all.
    co_await pause_for(plan.pause);
  }
  core::log_debug_text(" CF: обновить список доменов не удалось, остаюсь на кеше/встроенном списке");
}

void maybe_refresh_domain_list(const asio::any_io_executor& executor) {
  if (!core::tls_enabled()) {
    core::log_debug_text(" CF: TLS выключен, пропускаю HTTPS-обновление списка доменов");
    return;
  }
  // Without a cache directory there is no path, so each call starts a download.
  if (const auto path = domain_cache_path();
      path && domain_cache_fresh(*path, std::filesystem::file_time_type::clock::now())) {
    core::log_debug_text(" CF: кеш свежий, пропускаю обновление списка");
    return;
  }
  DomainRefreshPlan plan;
  plan.url = domain_list_url();
  asio::co_spawn(executor, refresh_domain_list_task(std::move(plan)), asio::detached);
}

void maybe_refresh_domain_list() { maybe_refresh_domain_list(core::engine_executor()); }

}  // namespace zelpor::cf
