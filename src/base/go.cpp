// Go, the workers and WaitGroup live in sched.cpp with the scheduler.
