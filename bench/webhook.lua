-- wrk load for POST /webhook: each wrk thread posts the start and the
-- complete event of traversal 0, 1, 2, ..., with ids that are unique across
-- threads and runs (BENCH_TAG names the run), in windows of BENCH_WINDOW
-- traversals (default 1): the start events of a window, then its complete
-- events. A thread sends its next request on whichever of its connections is
-- free, so with a window of 1 the two events of a traversal often run at the
-- same time on two connections, and a database that locks rows makes one wait
-- for the other's commit. A window of twice the connections of a thread puts
-- that many requests between the two events of a traversal, so that the start
-- has been answered when the complete is sent, as with the traversal tool
-- and in the store's own loop (on MariaDB at 64 connections, row lock waits
-- went from about one event in six to none).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

local threads = {}

function setup(thread)
  thread:set("tid", #threads)
  thread:set("counter", 0)
  table.insert(threads, thread)
end

-- Requests built by all threads, answered or not (read in the main state).
function generated()
  local n = 0
  for _, t in ipairs(threads) do
    n = n + t:get("counter")
  end
  return n
end

local prefix
local headers = { ["Content-Type"] = "application/json" }
local stamp_second, stamp = -1, ""

local verifying = false
local window = 1

function init(args)
  prefix = (os.getenv("BENCH_TAG") or "wrk") .. "-" .. tid .. "-"
  -- wrk builds one request of its first thread to check it and never sends
  -- it: that one must not use up a traversal.
  verifying = tid == 0
  window = tonumber(os.getenv("BENCH_WINDOW") or "1") or 1
end

local function now()
  local s = os.time()
  if s ~= stamp_second then
    stamp_second, stamp = s, os.date("!%Y-%m-%dT%H:%M:%SZ", s)
  end
  return stamp
end

function request()
  if verifying then
    verifying = false
    return wrk.format("POST", "/webhook", headers, "{}")
  end
  local n = counter
  counter = n + 1
  local i = n % (2 * window)
  local k = math.floor((n - i) / 2) + i % window
  local starting = i < window
  local id = prefix .. k
  local domain = "host" .. (k % 500) .. ".example.com"
  local client = "10.9." .. (tid % 256) .. "." .. (k % 250)
  local t = now()
  local body
  if starting then
    body = string.format(
      '{"event":"start","id":"%s","domain":"%s","query_type":"A","all_roots":%s,"client_ip":"%s","started_at":"%s"}',
      id, domain, (k % 10 == 0) and "true" or "false", client, t)
  else
    body = string.format(
      '{"event":"complete","id":"%s","domain":"%s","query_type":"A","client_ip":"%s","started_at":"%s",' ..
      '"done_at":"%s","duration_ms":%d,"status":"complete","result_count":%d,"summary":{"queries":12,"servers":4}}',
      id, domain, client, t, t, 1 + k % 5000, k % 7)
  end
  return wrk.format("POST", "/webhook", headers, body)
end
