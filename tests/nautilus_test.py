"""The Nautilus extension offers "Convert with Pixmill Studio…" for a selection of local image files
the program reads, and only then, and starts the program's desktop entry with exactly those files.
Runs the installed extension file against small stand-ins of Nautilus and Gio.
Usage: nautilus_test.py <extension .py>"""
import importlib.util
import sys
import types
import unittest

launched = []


class GObject:
    pass


class MenuProvider:
    pass


class MenuItem:
    # The properties of Nautilus.MenuItem in Nautilus 3 and 4.
    def __init__(self, *, name, label, tip, icon):
        self.label = label
        self.handlers = []

    def connect(self, signal, handler, *data):
        assert signal == "activate"
        self.handlers.append((handler, data))

    def activate(self):
        for handler, data in self.handlers:
            handler(self, *data)


class Location:
    def __init__(self, uri):
        self.uri = uri

    def get_path(self):
        return self.uri[len("file://"):] if self.uri.startswith("file://") else None


class DesktopAppInfo:
    def __init__(self, desktop_id):
        self.desktop_id = desktop_id

    @staticmethod
    def new(desktop_id):
        return DesktopAppInfo(desktop_id)

    def launch(self, files, context):
        launched.append((self.desktop_id, [f.path for f in files]))
        return True


class GFile:
    def __init__(self, path):
        self.path = path

    @staticmethod
    def new_for_path(path):
        return GFile(path)


class FileInfo:
    def __init__(self, uri, mime, directory=False):
        self.uri, self.mime, self.directory = uri, mime, directory

    def get_location(self):
        return Location(self.uri)

    def get_mime_type(self):
        return self.mime

    def is_directory(self):
        return self.directory


def load_extension(path):
    gi = types.ModuleType("gi")
    repository = types.ModuleType("gi.repository")
    repository.GObject = types.SimpleNamespace(GObject=GObject)
    repository.Nautilus = types.SimpleNamespace(MenuProvider=MenuProvider, MenuItem=MenuItem)
    repository.Gio = types.SimpleNamespace(DesktopAppInfo=DesktopAppInfo, File=GFile)
    gi.repository = repository
    sys.modules.update({"gi": gi, "gi.repository": repository})
    spec = importlib.util.spec_from_file_location("pixmill_extension", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


JPEG = FileInfo("file:///home/u/My Photos/a b.jpg", "image/jpeg")
PCX = FileInfo("file:///home/u/scan.pcx", "image/vnd.zbrush.pcx")
HEIC = FileInfo("file:///home/u/phone.heic", "image/heif")
TEXT = FileInfo("file:///home/u/notes.txt", "text/plain")
SVG = FileInfo("file:///home/u/logo.svg", "image/svg+xml")
REMOTE = FileInfo("sftp://host/home/u/a.jpg", "image/jpeg")
FOLDER = FileInfo("file:///home/u/pictures", "inode/directory", directory=True)


class ExtensionTest(unittest.TestCase):
    def setUp(self):
        launched.clear()
        self.menu = EXTENSION.PixmillConvertMenu()

    def test_entry_only_for_selections_of_readable_local_files(self):
        cases = [  # selection, offered
            ([JPEG], True),
            ([JPEG, PCX, HEIC], True),
            ([], False),
            ([TEXT], False),
            ([SVG], False),  # an image the program cannot read
            ([JPEG, TEXT], False),
            ([JPEG, REMOTE], False),
            ([FOLDER], False),
        ]
        for selection, offered in cases:
            with self.subTest(selection=[f.uri for f in selection]):
                items = self.menu.get_file_items(selection)
                self.assertEqual(len(items), 1 if offered else 0)
                if offered:
                    self.assertEqual(items[0].label, "Convert with Pixmill Studio…")

    def test_activating_opens_the_program_with_the_selected_files(self):
        # Nautilus 43 passes the files alone, earlier versions its window first.
        for name, args in (("files", ([JPEG, PCX],)), ("window, files", (object(), [JPEG, PCX]))):
            launched.clear()
            with self.subTest(call=name):
                (item,) = self.menu.get_file_items(*args)
                self.assertEqual(launched, [])
                item.activate()
                self.assertEqual(launched, [("pixmill.desktop", ["/home/u/My Photos/a b.jpg", "/home/u/scan.pcx"])])


if __name__ == "__main__":
    EXTENSION = load_extension(sys.argv.pop(1))
    unittest.main()
