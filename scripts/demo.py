import _sorvane

print("sorvane", _sorvane.version())
