-- wrk: POST /log with one small line; counts replies by status. With the
-- environment variable SERVICES=N (N > 1) each request names one of the
-- services svc-0 .. svc-<N-1> in turn instead of the one service "bench".
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"machine_name":"bench-node","service":"bench","content":"build step finished in 42 ms, artifacts uploaded"}'

local services = tonumber(os.getenv("SERVICES") or "1")
local next_service = 0

if services > 1 then
  request = function()
    next_service = (next_service + 1) % services
    return wrk.format(nil, nil, nil, string.format(
      '{"machine_name":"bench-node","service":"svc-%d","content":"build step finished in 42 ms, artifacts uploaded"}',
      next_service))
  end
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok = 0
  other = 0
  -- Threads start apart so that they do not post the same names together.
  next_service = math.random(0, services - 1)
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 else other = other + 1 end
end

function done(summary, latency, requests)
  local total_ok, total_other = 0, 0
  for _, thread in ipairs(threads) do
    total_ok = total_ok + thread:get("ok")
    total_other = total_other + thread:get("other")
  end
  io.write(string.format("replies_ok %d\nreplies_other %d\n", total_ok, total_other))
end
