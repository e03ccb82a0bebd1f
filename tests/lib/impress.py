"""Drives a running LibreOffice through UNO for the slide tests.

Usage: impress.py PIPE. Connects to the office listening on the named UNO
pipe, then reads one command a line from stdin and answers one line on
stdout ("error: ..." when a command fails):

  open URL     load the presentation and maximise its editor  -> "ok"
  index        the running show's slide index, -1 with no show -> "0"
  editor       the editor's current slide index                -> "0"
  end          end the running show                           -> "ok"
"""
import sys
import time

import uno
from com.sun.star.connection import NoConnectException


def connect(pipe, seconds=60):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + seconds
    while True:
        try:
            return resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
        except NoConnectException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    context = connect(sys.argv[1])
    desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
    document = None

    def show():
        presentation = document.Presentation
        return presentation.Controller if presentation.isRunning() else None

    def run(command, argument):
        nonlocal document
        if command == "open":
            document = desktop.loadComponentFromURL(argument, "_blank", 0, ())
            # A first start under a fresh profile opens a tiny window.
            document.CurrentController.Frame.ContainerWindow.IsMaximized = True
            return "ok"
        if command == "index":
            controller = show()
            return str(controller.getCurrentSlideIndex() if controller is not None else -1)
        if command == "editor":
            return str(document.CurrentController.CurrentPage.Number - 1)
        if command == "end":
            document.Presentation.end()
            return "ok"
        raise ValueError(f"unknown command {command!r}")

    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        try:
            answer = run(command, argument)
        except Exception as error:  # reported to the test, which decides
            answer = f"error: {type(error).__name__}: {error}".replace("\n", " ")
        print(answer, flush=True)


if __name__ == "__main__":
    main()
