#!/usr/bin/python3
"""Drives the browser client in headless Chromium through Selenium.

    browser_client.py URL SCENARIO PATH...

SCENARIO is one of:
  tree PATH     burns the folder PATH with verify on, chosen with the folder
                picker; checks that the upload progress was shown and that the
                page ends with the summary of a written disc.
  audio A B     chooses the WAV files A and B in that order, moves B up, burns
                them; checks the summary.
  cancel PATH   burns the folder PATH on a writer without a disc; once the page
                asks for a disc (writer and countdown shown), Cancel; checks
                that the page says it was cancelled.
Prints what it saw and exits 0 when every check held, 1 otherwise.
"""
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TIMEOUT = 120


def browser(url):
    options = webdriver.ChromeOptions()
    if url.startswith('https:'):
        # The tests' server has a certificate of its own making.
        options.add_argument('--ignore-certificate-errors')
    options.binary_location = '/usr/bin/chromium'
    options.add_argument('--headless=new')
    options.add_argument('--disable-gpu')
    options.add_argument('--lang=en-US')
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


class Page:
    def __init__(self, driver, url):
        self.driver = driver
        self.failures = []
        self.seen = set()
        driver.get(url)
        # The greeting has come once the server's banner shows.
        self.wait(lambda d: self.text('banner').startswith('Lyrserver'), 'the greeting')
        # Every text the page shows in its progress fields, however briefly.
        driver.execute_script('''
            window.seenTexts = [];
            for (const id of ['stage', 'detail', 'queue']) {
              new MutationObserver((records) => {
                for (const record of records)
                  for (const node of record.addedNodes)
                    window.seenTexts.push(id + ':' + node.textContent);
              }).observe(document.getElementById(id), {childList: true});
            }''')

    def element(self, id_):
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.element(id_).text

    def wait(self, condition, what, timeout=TIMEOUT, poll=0.05):
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=poll).until(condition)
            return True
        except Exception:
            self.fail('timed out waiting for ' + what)
            return False

    def check(self, condition, what):
        if not condition:
            self.fail(what)

    def fail(self, what):
        self.failures.append(what)
        print('FAILED:', what)

    def watch_until_result(self):
        """Waits for the result; notes the texts shown until then."""
        result = ''
        if self.wait(lambda d: self.text('result') != '', 'the result'):
            result = self.text('result')
        for text in self.driver.execute_script('return window.seenTexts'):
            if text.startswith('detail:') and ' of ' in text:
                self.seen.add('upload detail')
            elif text.startswith('stage:'):
                self.seen.add(text)
        return result

    def report(self):
        for entry in self.driver.get_log('browser'):
            print('console:', entry.get('message'))
        print('seen:', sorted(self.seen))
        print('log:', self.text('log').replace('\n', ' | '))
        return 1 if self.failures else 0


def scenario_tree(page, folder):
    page.element('folderInput').send_keys(folder)
    page.wait(lambda d: 'Data disc' in page.text('planSummary'), 'the plan')
    print('plan:', page.text('planSummary'))
    page.check(page.text('problems') == '', 'no problems with the names: ' + page.text('problems'))
    page.element('verify').click()
    page.element('volumeId').send_keys('ODD NAMES')
    page.element('burn').click()
    result = page.watch_until_result()
    print('result:', result)
    page.check(result.startswith('Done: The disc was written.'), 'the summary of a written disc')
    page.check('upload detail' in page.seen, 'the upload progress was shown')
    page.check('stage:Uploading' in page.seen, 'the upload stage was shown')
    page.check('stage:Verifying' in page.seen, 'the verify stage was shown')


def scenario_audio(page, first, second):
    page.element('filesInput').send_keys(first + '\n' + second)
    page.wait(lambda d: 'Audio disc: 2 tracks' in page.text('planSummary'), 'the plan')
    names = lambda: [li.find_element(By.TAG_NAME, 'span').text
                     for li in page.driver.find_elements(By.CSS_SELECTOR, '#trackList li')]
    page.check(names() == [os.path.basename(first), os.path.basename(second)], 'the order chosen')
    page.driver.find_elements(By.CSS_SELECTOR, '#trackList li')[1].find_element(
        By.CSS_SELECTOR, 'button.up').click()
    page.check(names() == [os.path.basename(second), os.path.basename(first)],
               'the order changed: %s' % names())
    page.element('burn').click()
    result = page.watch_until_result()
    print('result:', result)
    page.check(result.startswith('Done: The disc was written.'), 'the summary of a written disc')


def scenario_cancel(page, folder):
    page.element('folderInput').send_keys(folder)
    page.wait(lambda d: 'Data disc' in page.text('planSummary'), 'the plan')
    page.element('burn').click()
    if page.wait(lambda d: page.element('insert').is_displayed()
                 and page.text('countdown') != '', 'the request for a disc'):
        print('insert:', page.text('insert').replace('\n', ' | '))
        page.check('Writer 1' in page.text('insertDrive'), 'the writer is named')
        page.check('left to insert it' in page.text('countdown'), 'the countdown')
        page.element('cancel').click()
    result = page.watch_until_result()
    print('result:', result)
    page.check(result.startswith('Cancelled:'), 'the page says the burn was cancelled')
    page.check('reservation cancelled' in result, 'the server cancelled the reservation')


def main():
    url, scenario, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    driver = browser(url)
    try:
        page = Page(driver, url)
        {'tree': scenario_tree, 'audio': scenario_audio, 'cancel': scenario_cancel}[scenario](
            page, *paths)
        return page.report()
    finally:
        driver.quit()


if __name__ == '__main__':
    sys.exit(main())
