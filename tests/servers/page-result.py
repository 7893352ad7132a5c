"""Reads what a page worked out, through a headless browser's remote
protocol: opens URL in a new tab and prints the string that the page's
window.result, a promise, resolves to; fails after 60 s. For chromium,
the DevTools protocol of one started with --remote-debugging-port=0 and
WHERE as its --user-data-dir; for firefox, WebDriver BiDi, on the port
that one started with --remote-debugging-port=0 names in WHERE, its log.

    page-result.py chromium|firefox WHERE URL
"""
import asyncio
import json
import os
import re
import sys

import websockets

# The page's script may not have run yet.
WAIT = ("new Promise(r => { const t = () => window.result ? window.result.then(r) :"
        " setTimeout(t, 50); t(); })")


async def endpoint(browser, where):
    for _ in range(300):
        if browser == "chromium":
            port_file = os.path.join(where, "DevToolsActivePort")
            lines = open(port_file).read().split("\n") if os.path.exists(port_file) else []
            if len(lines) >= 2 and lines[1]:
                return "ws://127.0.0.1:%s%s" % (lines[0], lines[1])
        elif os.path.exists(where):
            m = re.search(r"WebDriver BiDi listening on (ws://[^\s]+)", open(where).read())
            if m:
                return m.group(1) + "/session"
        await asyncio.sleep(0.1)
    raise SystemExit("the browser named no remote protocol's address")


async def main(browser, where, url):
    async with websockets.connect(await endpoint(browser, where), max_size=None) as ws:
        calls = 0
        events = []

        async def call(method, params, session=None):
            nonlocal calls
            calls += 1
            message = {"id": calls, "method": method, "params": params}
            if session:
                message["sessionId"] = session
            await ws.send(json.dumps(message))
            while True:
                answer = json.loads(await ws.recv())
                if "method" in answer:
                    events.append(answer["method"])
                if answer.get("id") == calls:
                    if "error" in answer:
                        raise SystemExit("%s: %s %s" % (method, answer["error"], answer.get("message", "")))
                    return answer["result"]

        if browser == "chromium":
            # Navigated only once attached, and read once loaded: an
            # expression sent sooner runs in the blank page the tab opens
            # with, whose context the navigation destroys.
            target = (await call("Target.createTarget", {"url": "about:blank"}))["targetId"]
            session = (await call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
            await call("Page.enable", {}, session)
            events.clear()
            await call("Page.navigate", {"url": url}, session)
            while "Page.loadEventFired" not in events:
                answer = json.loads(await ws.recv())
                events.append(answer.get("method"))
            got = await call("Runtime.evaluate", {"expression": WAIT, "awaitPromise": True,
                                                  "returnByValue": True}, session)
            value = got["result"]["value"]
        else:
            await call("session.new", {"capabilities": {}})
            context = (await call("browsingContext.create", {"type": "tab"}))["context"]
            await call("browsingContext.navigate", {"context": context, "url": url, "wait": "complete"})
            got = await call("script.evaluate", {"expression": WAIT, "target": {"context": context},
                                                 "awaitPromise": True})
            value = got["result"]["value"]
        sys.stdout.write(value)


asyncio.run(asyncio.wait_for(main(*sys.argv[1:4]), 60))
