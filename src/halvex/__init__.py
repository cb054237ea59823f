"""halvex: receive direct-sequence spread-spectrum signals from complex
baseband samples, write IQ captures and stream IQ over NATS.

Extension modules: ``halvex.kelvo`` (receive chain), ``halvex.detection``
(detection statistics, lock detector, sync-word finder), ``halvex.capfile``
(capture files) and ``halvex.iqcast`` (IQ streaming).
"""

__version__ = "0.1.0"
