#!/usr/bin/python3
"""Watches the status page in headless Chromium through chromedriver.

live_status.py URL [SCREENSHOT]: loads URL, marks the document, and for up to 20 s reads
the first writer's progress label (the bar's text) every 300 ms until it has
grown three times. Then it shows the page at 360 px and measures its width.
Prints one JSON object: the labels read, whether the marked document stayed
(no reload), the widths, and the browser's console errors; with SCREENSHOT
it leaves a picture of the page at 360 px there.
"""
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main():
    url = sys.argv[1]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--disable-gpu", "--no-first-run", "--disable-quic",
                     "--disable-background-networking", "--window-size=1200,900"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    result = {"labels": [], "sameDocument": True}
    try:
        driver.get(url)
        driver.execute_script("window.lyrMarker = 'kept';")
        grown = 0
        deadline = time.time() + 20
        while time.time() < deadline and grown < 3:
            label = driver.execute_script(
                "var l = document.querySelector('table.writers .bar .label');"
                "return l ? l.textContent : null;")
            if window_kept(driver) is False:
                result["sameDocument"] = False
                break
            if label is not None and (not result["labels"] or label != result["labels"][-1]):
                result["labels"].append(label)
                grown = len(result["labels"]) - 1
            time.sleep(0.3)
        result["sameDocument"] = result["sameDocument"] and window_kept(driver)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 360, "height": 740, "deviceScaleFactor": 2,
                                "mobile": True})
        time.sleep(0.5)
        result["scrollWidth"] = driver.execute_script(
            "return document.documentElement.scrollWidth;")
        result["clientWidth"] = driver.execute_script(
            "return document.documentElement.clientWidth;")
        result["errors"] = [entry["message"] for entry in driver.get_log("browser")
                            if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]]
        if len(sys.argv) > 2:
            driver.save_screenshot(sys.argv[2])
    finally:
        driver.quit()
    print(json.dumps(result))


def window_kept(driver):
    return driver.execute_script("return window.lyrMarker === 'kept';")


if __name__ == "__main__":
    main()
