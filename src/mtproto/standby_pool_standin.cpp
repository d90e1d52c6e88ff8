#include "mtproto/standby_pool_standin.h"

namespace zelpor::mtproto {

std::shared_ptr<WsPoolState> new_ws_pool_state(rt::CancellationToken token) {
  return std::make_shared<WsPoolState>(std::move(token));
}

rt::Task<void> maintain_ws_pool(std::weak_ptr<WsPoolState> pool, rt::CancellationToken token) {
  // Nothing is parked yet, so there is nothing to sweep: wait for the end.
  pool.reset();
  co_await token.cancelled();
}

rt::Task<void> initial_prewarm(std::shared_ptr<WsPoolState>, DcHostMap) { co_return; }

rt::Task<void> prewarm_ws_pool(std::shared_ptr<WsPoolState>, DcHostMap) { co_return; }

rt::Task<void> close_ws_pool(std::shared_ptr<WsPoolState>) { co_return; }

}  // namespace zelpor::mtproto
