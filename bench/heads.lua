-- wrk's request padded to HEAD_BYTES (when it names more than wrk sends)
-- with lines of filler of up to 4000 bytes each, the size of a large
-- cookie, so that one head of each size is asked for again and again.
local want = tonumber(os.getenv("HEAD_BYTES") or "0")
local req

local function padded()
  local base = wrk.format()
  local pad = want - #base
  local lines = {}
  local i = 0
  while pad > 0 do
    i = i + 1
    local name = "X-Fill-" .. i .. ": "
    local room = pad - #name - 2
    if room < 1 then
      -- Too little for a line of its own: the last line grows instead.
      lines[#lines] = lines[#lines]:sub(1, -3) .. string.rep("x", pad) .. "\r\n"
      break
    end
    local n = room < 4000 and room or 4000
    lines[#lines + 1] = name .. string.rep("x", n) .. "\r\n"
    pad = pad - #name - n - 2
  end
  return base:sub(1, -3) .. table.concat(lines) .. "\r\n"
end

function request()
  req = req or padded()
  return req
end
