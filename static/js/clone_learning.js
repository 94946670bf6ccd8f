// History, statistics, import and persona analysis of the clone page.
