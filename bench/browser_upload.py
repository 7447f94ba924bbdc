#!/usr/bin/python3
"""Times uploads by the browser client in headless Chromium through Selenium.

    browser_upload.py URL FILE

Starts Chromium once, prints "ready", then for each line "upload" on its
standard input loads the page afresh, chooses FILE with the file picker and
presses Burn, as a user does. The time from the page's start of sending (its
stage turns to the upload) to the server's reply that the file is stored (the
stage leaves the upload) is taken in the page itself, from the changes of the
stage text; it prints "seconds S". The burn that follows waits for a disc and
is cancelled with the page's Cancel button, so that no disc is written and
the writer is free for the next upload. For a line "memory" the page's own
connection code sends the same number of bytes from one buffer in memory, in
messages of the page's size (no file is read, nothing is shown), timed from
the putFile line to the reply: what the browser's WebSocket alone allows. A
line "quit" ends it. Failures go to standard error and end it with status 1.
"""
import os
import sys

# Chromium as the browser tests start it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'integration'))
from browser_client import browser  # noqa: E402

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TIMEOUT = 600

# Every change of the stage text with the page's clock at the time it shows;
# window.uploadEnded(callback) calls back with the seconds from the upload's
# stage to the next one, or with the page's result if it ended before that.
WATCH_STAGE = '''
    const stage = document.getElementById('stage');
    const result = document.getElementById('result');
    let start = null;
    let seconds = null;
    let told = null;
    const tell = () => {
      if (!told || (seconds === null && !result.textContent)) return;
      told(seconds ?? result.textContent);
      told = null;
    };
    new MutationObserver(() => {
      if (start === null && stage.textContent === 'Uploading') start = performance.now();
      else if (start !== null && seconds === null && stage.textContent !== 'Uploading')
        seconds = (performance.now() - start) / 1000;
      tell();
    }).observe(stage, {childList: true, characterData: true, subtree: true});
    new MutationObserver(tell).observe(result, {childList: true, subtree: true});
    window.uploadEnded = (callback) => { told = callback; tell(); };'''


class Failed(Exception):
    pass


def wait(driver, condition, what, poll=0.05):
    try:
        WebDriverWait(driver, TIMEOUT, poll_frequency=poll).until(condition)
    except Exception:
        raise Failed('timed out waiting for ' + what)


def upload(driver, url, path):
    text = lambda id_: driver.find_element(By.ID, id_).text
    driver.get(url)
    wait(driver, lambda d: text('banner').startswith('Lyrserver'), 'the greeting')
    driver.execute_script(WATCH_STAGE)
    driver.find_element(By.ID, 'filesInput').send_keys(path)
    wait(driver, lambda d: 'Data disc' in text('planSummary'), 'the plan')
    driver.find_element(By.ID, 'burn').click()
    # Waits in the page, so that nothing asks the page anything while it sends.
    seconds = driver.execute_async_script('window.uploadEnded(arguments[0])')
    if not isinstance(seconds, (int, float)):
        raise Failed('the upload ended with: %s' % seconds)
    wait(driver, lambda d: driver.find_element(By.ID, 'insert').is_displayed(),
         'the request for a disc')
    driver.find_element(By.ID, 'cancel').click()
    wait(driver, lambda d: text('result') != '', 'the end of the burn')
    if not text('result').startswith('Cancelled:'):
        raise Failed('the burn was not cancelled: ' + text('result'))
    return seconds


# Resolves with the seconds of a putFile of size bytes sent from memory
# through the page's Connection, or with the text of what went wrong.
FROM_MEMORY = '''
    const [size, done] = arguments;
    (async () => {
      const { Connection, serverUrl } = await import('./protocol.js');
      const connection = new Connection(serverUrl(window.location));
      await connection.open();
      await connection.require('newSession');
      const message = new Uint8Array(Connection.sliceSize);
      const start = performance.now();
      connection.sendLine(`putFile big.bin ${size} 644 1000000000`);
      for (let sent = 0; sent < size; sent += message.length) {
        while (connection.ws.bufferedAmount > Connection.maxBuffered)
          await new Promise((resolve) => setTimeout(resolve, Connection.drainWait));
        connection.ws.send(message.subarray(0, Math.min(message.length, size - sent)));
      }
      const reply = await connection.readReply();
      const seconds = (performance.now() - start) / 1000;
      connection.sendLine('quit');
      connection.close();
      return reply.ok ? seconds : reply.text;
    })().then(done, (e) => done(String(e)));'''


def from_memory(driver, url, size):
    driver.get(url)
    wait(driver, lambda d: driver.find_element(By.ID, 'banner').text.startswith('Lyrserver'),
         'the greeting')
    seconds = driver.execute_async_script(FROM_MEMORY, size)
    if not isinstance(seconds, (int, float)):
        raise Failed('the upload from memory ended with: %s' % seconds)
    return seconds


def main():
    url, path = sys.argv[1], sys.argv[2]
    driver = browser(url)
    driver.set_script_timeout(TIMEOUT)
    try:
        print('ready', flush=True)
        for line in sys.stdin:
            if line.strip() == 'upload':
                seconds = upload(driver, url, path)
            elif line.strip() == 'memory':
                seconds = from_memory(driver, url, os.path.getsize(path))
            else:
                break
            print('seconds %.6f' % seconds, flush=True)
        return 0
    except Failed as e:
        print('browser_upload.py:', e, file=sys.stderr)
        return 1
    finally:
        driver.quit()


if __name__ == '__main__':
    sys.exit(main())
