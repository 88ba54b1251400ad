'''The screen saver's org.freedesktop.ScreenSaver as KDE and Xfce offer it, as a
python3-dbusmock template for tests: SimulateUserActivity only, which lights the screen up;
the mock interface's GetCalls tells whether it was called.
'''

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.AddMethods(MAIN_IFACE, [('SimulateUserActivity', '', '', '')])
