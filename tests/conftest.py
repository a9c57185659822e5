import os
import sys

# Make the table of public functions importable as a plain module from the tests.
sys.path.insert(0, os.path.dirname(__file__))
