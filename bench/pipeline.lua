-- wrk script: sends GET /health 16 deep pipelined on each connection.
-- wrk parses the request string once, finds 16 requests in it, and counts
-- every response separately, so requests/s is responses per second.
local depth = 16

init = function(args)
  local r = {}
  for i = 1, depth do
    r[i] = wrk.format("GET", "/health")
  end
  req = table.concat(r)
end

request = function()
  return req
end
